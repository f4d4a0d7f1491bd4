// Table holds between connections: the tables each statement reads and
// writes (from SQLite's authorizer), the wait for another connection's open
// writes, and READ_COMMITTED_SNAPSHOT, under which a statement reads the
// last committed rows instead. Without it, a query's tables also stay held
// for writers while its rows are still being sent to a slow client.
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "shopdb/connection.h"
#include "shopdb/connection_internal.h"
#include "shopdb/sqlite_util.h"

namespace tenvo::shopdb {

using connection_internal::startsWith;

namespace {

// The tables that open transactions have written, per database file, with
// the connection that holds each: what a statement of another connection
// waits for while the database does not read committed snapshots. SQL Server
// locks rows; the emulator holds whole tables, which is what a statement
// that scans the table (a COUNT, say) meets on SQL Server too. Shared by the
// connections of this process: the TDS endpoint's clients and in-process
// handles alike.
struct TableHolds {
  std::mutex mu;
  std::map<std::string, std::map<std::string, const void*>> byFile;
  // The tables whose rows are on their way to a client, with the
  // connections sending them: what another connection's writes wait for.
  std::map<std::string, std::map<std::string, std::set<const void*>>> readByFile;
};

TableHolds& tableHolds() {
  static TableHolds holds;
  return holds;
}

// Whether another connection holds one of the tables.
bool heldByOther(const std::string& file, const std::set<std::string>& tables, const void* self) {
  TableHolds& h = tableHolds();
  std::lock_guard lock(h.mu);
  auto f = h.byFile.find(file);
  if (f == h.byFile.end()) return false;
  for (const std::string& t : tables) {
    auto it = f->second.find(t);
    if (it != f->second.end() && it->second != self) return true;
  }
  return false;
}

// Whether another connection is still sending rows of one of the tables.
bool readByOther(const std::string& file, const std::set<std::string>& tables, const void* self) {
  TableHolds& h = tableHolds();
  std::lock_guard lock(h.mu);
  auto f = h.readByFile.find(file);
  if (f == h.readByFile.end()) return false;
  for (const std::string& t : tables) {
    auto it = f->second.find(t);
    if (it != f->second.end() && (it->second.size() > 1 || !it->second.count(self))) return true;
  }
  return false;
}

std::string upperName(const char* name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int Connection::authorizer(void* self, int action, const char* a, const char*, const char*, const char*) {
  auto* c = static_cast<Connection*>(self);
  if (!c->collecting_ || a == nullptr) return SQLITE_OK;
  // The emulator's own tables (catalog, change tracking) are not the user's
  // tables: SQL Server's catalog views do not wait for user transactions.
  std::string name = upperName(a);
  if (startsWith(name, "SQLITE_") || startsWith(name, "SHOPDB_")) return SQLITE_OK;
  switch (action) {
    case SQLITE_READ: c->readTables_.insert(std::move(name)); break;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE: c->writtenTables_.insert(std::move(name)); break;
    default: break;
  }
  return SQLITE_OK;
}

SqlError Connection::waitForWriters() {
  std::set<std::string> named = readTables_;
  named.insert(writtenTables_.begin(), writtenTables_.end());
  if (queryRunning_) sentReads_.insert(readTables_.begin(), readTables_.end());
  if (named.empty()) return {};
  // Writes wait for a slow client's reads whatever the option (with it on
  // nobody holds reads); anything waits for open writes unless it is on.
  auto blocked = [&](bool snapshots) {
    return readByOther(lockKey_, writtenTables_, this) || (!snapshots && heldByOther(lockKey_, named, this));
  };
  if (!blocked(true) && !heldByOther(lockKey_, named, this)) return {};
  const bool snapshots = readCommittedSnapshot();
  if (!blocked(snapshots)) return {};
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; blocked(snapshots); ++round) {
    if (cancelRequested() ||
        (lockWaitMs_ >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(lockWaitMs_))) {
      return SqlError::Make(msg::kLockTimeout, "Lock request time out period exceeded.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 5));
  }
  return {};
}

void Connection::holdWrittenTables() {
  if (writtenTables_.empty() || sqlite3_get_autocommit(db_)) return;
  TableHolds& h = tableHolds();
  std::lock_guard lock(h.mu);
  auto& held = h.byFile[lockKey_];
  for (const std::string& t : writtenTables_) held.emplace(t, this);
  holdsTables_ = true;
}

void Connection::HoldReadsWhileSending() {
  std::set<std::string> tables = std::move(sentReads_);
  sentReads_.clear();
  if (tables.empty() || readCommittedSnapshot()) return;
  TableHolds& h = tableHolds();
  std::lock_guard lock(h.mu);
  auto& read = h.readByFile[lockKey_];
  for (const std::string& t : tables) read[t].insert(this);
  holdsReads_ = true;
}

void Connection::ReleaseReads() {
  if (!holdsReads_) return;
  TableHolds& h = tableHolds();
  std::lock_guard lock(h.mu);
  auto f = h.readByFile.find(lockKey_);
  if (f != h.readByFile.end()) {
    for (auto it = f->second.begin(); it != f->second.end();) {
      it->second.erase(this);
      it = it->second.empty() ? f->second.erase(it) : std::next(it);
    }
    if (f->second.empty()) h.readByFile.erase(f);
  }
  holdsReads_ = false;
}

void Connection::releaseTables() {
  ReleaseReads();
  if (!holdsTables_) return;
  TableHolds& h = tableHolds();
  std::lock_guard lock(h.mu);
  auto f = h.byFile.find(lockKey_);
  if (f != h.byFile.end()) {
    std::erase_if(f->second, [this](const auto& entry) { return entry.second == this; });
    if (f->second.empty()) h.byFile.erase(f);
  }
  holdsTables_ = false;
}

// Whether statements read the last committed rows instead of waiting for
// other transactions' writes. Files keep the option in shopdb_meta; without
// an entry it is off, as SQL Server creates databases.
bool Connection::readCommittedSnapshot() {
  Stmt s(db_, "SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'read_committed_snapshot'");
  return s.Step() == SQLITE_ROW && s.Int(0) != 0;
}

SqlError Connection::databaseSnapshot(const DatabaseSnapshot& d) {
  return atomic([&]() -> SqlError {
    Stmt s(db_, "INSERT OR REPLACE INTO shopdb_meta (sdb_name, sdb_value) VALUES ('read_committed_snapshot', ?)");
    s.Bind(1, int64_t{d.readCommittedSnapshot ? 1 : 0});
    return s.Step() == SQLITE_DONE ? SqlError() : fromSqlite(SQLITE_ERROR);
  });
}

}  // namespace tenvo::shopdb
