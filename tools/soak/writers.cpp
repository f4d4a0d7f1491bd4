/*
 * Produces a random stream of SQL writes for a shop and for the centre and applies it from a
 * background thread. Next draws every random value of an operation up front and returns an Op
 * whose run holds finished SQL, so the loop can repeat a failed attempt with the same statements.
 * After success the loop calls done, which records what really reached the database, and counts
 * the operation. The lists of live keys belong to the writer thread alone, while counters, tags
 * and backsteps are read from outside under a mutex.
 */
#include "soak/writers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tenvo::soak {

namespace {

using Rng = std::mt19937_64;

// Gives 0 to n - 1. n must be above zero, since a remainder by zero is undefined.
int pick(Rng& rng, int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }
bool chance(Rng& rng, int percent) { return pick(rng, 100) < percent; }

// v must not be empty. The result refers into v, so callers that go on to change v copy it first.
template <typename T>
const T& oneOf(Rng& rng, const std::vector<T>& v) {
  return v[static_cast<size_t>(pick(rng, static_cast<int>(v.size())))];
}

// Text for nvarchar columns: Chinese, quotes, characters outside GBK (a
// letter with a macron, an emoji outside the BMP), control characters.
std::string nameValue(Rng& rng, int n) {
  static const std::vector<std::string> parts = {
      "矿泉水",  "O'Neil", "饼干 \"特价\"", "Ā ŝ ő",       "😀 表情",       "tab\there", "两''引号",
      "  空格 ", "x",      "%_[]",          "line\nbreak", "全角，标点。", "ß€£"};
  std::string s = oneOf(rng, parts) + " #" + std::to_string(n);
  if (chance(rng, 10)) s += " " + oneOf(rng, parts);
  return s;
}

// Text for varchar(40): numeric-looking text, GBK Chinese, quotes, a
// character outside GBK (stored as '?').
std::string codeLiteral(Rng& rng) {
  static const std::vector<std::string> codes = {"00123", "1e5", "12.50", "-0", "商品A",
                                                 "x'y",   "Āb",  "0x1F",  " 7", "NULL"};
  if (chance(rng, 15)) return "NULL";
  return Lit(oneOf(rng, codes));
}

std::string moneyLiteral(Rng& rng) {
  if (chance(rng, 10)) return "NULL";
  // v counts ten-thousandths: 1234567 becomes 123.4567 and 500 becomes 0.0500, up to 9999.9999.
  // The padding to four digits keeps the small fractions right.
  const long long v = static_cast<long long>(rng() % 100000000ULL);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%lld.%04lld", chance(rng, 15) ? "-" : "", v / 10000, v % 10000);
  return buf;
}

std::string dateTime2Literal(Rng& rng) {
  if (chance(rng, 10)) return "NULL";
  // The lowest date datetime2 can hold, given to about 3 in 100 of the values that are not NULL.
  if (chance(rng, 3)) return "'0001-01-01 00:00:00.0000000'";
  char buf[64];
  // Days stop at 28 so that every month has them, February included. The seven fraction digits are
  // the full precision of datetime2.
  std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d.%07d'", 2000 + pick(rng, 30), 1 + pick(rng, 12),
                1 + pick(rng, 28), pick(rng, 24), pick(rng, 60), pick(rng, 60), pick(rng, 10000000));
  return buf;
}

// Like dateTime2Literal but with three fraction digits, as datetime accepts no more, and without
// the year 1, as datetime begins in 1753. The server rounds the milliseconds to its own steps, so
// .001 is stored as .000.
std::string dateTimeLiteral(Rng& rng) {
  if (chance(rng, 10)) return "NULL";
  char buf[64];
  std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d.%03d'", 2000 + pick(rng, 30), 1 + pick(rng, 12),
                1 + pick(rng, 28), pick(rng, 24), pick(rng, 60), pick(rng, 60), pick(rng, 1000));
  return buf;
}

std::string intLiteral(Rng& rng) {
  if (chance(rng, 10)) return "NULL";
  if (chance(rng, 5)) return "2147483647";
  if (chance(rng, 5)) return "-2147483648";
  // The usual case lies between -1000000 and 1000000; the two ends of the 32-bit range are handled
  // above.
  return std::to_string(static_cast<int>(rng() % 2000001) - 1000000);
}

std::string bitLiteral(Rng& rng) {
  const int b = pick(rng, 3);
  return b == 2 ? "NULL" : std::to_string(b);
}

// A key for the soak tables: quotes, numeric-looking text, Chinese,
// leading blanks; unique by n, never differing from another only in case.
std::string itemKey(Rng& rng, const std::string& prefix, int n) {
  const std::string num = std::to_string(n);
  switch (pick(rng, 7)) {
    case 0: return prefix + "O'K-" + num;
    case 1: {
      char b[16];
      std::snprintf(b, sizeof b, "%05d", n);
      return b;
    }
    case 2: return num + ".50";
    case 3: return "1e" + num;
    case 4: return "商品-" + num;
    case 5: return " " + prefix + num;
    default: return prefix + "''q\"" + num;
  }
}

// The values of T_SOAKITEM / T_SOAKREF apart from the key, as literals in
// column order F_NAME, F_CODE, F_AMOUNT, F_QTY, F_STAMP, F_DAY, F_FLAG, F_COUNT.
std::vector<std::string> soakValues(Rng& rng, int n) {
  // A braced list is evaluated from left to right, so the draws happen in a fixed order.
  // soakUpsert picks the values by position, so a column added or moved here must change there
  // too.
  return {chance(rng, 10) ? "NULL" : NLit(nameValue(rng, n)),
          codeLiteral(rng),
          moneyLiteral(rng),
          moneyLiteral(rng),
          dateTime2Literal(rng),
          dateTimeLiteral(rng),
          bitLiteral(rng),
          intLiteral(rng)};
}

// An upsert of one row of a soak table: idempotent.
std::string soakUpsert(const std::string& table, const std::string& key, const std::vector<std::string>& v) {
  // The key comes in as plain text and is quoted here, while v must already hold literals. Both
  // branches write the same values, so the row ends up the same whether it was there or not.
  const std::string k = Lit(key);
  return "IF EXISTS (SELECT 1 FROM " + table + " WHERE F_ID = " + k + ") UPDATE " + table + " SET F_NAME = " + v[0] +
         ", F_CODE = " + v[1] + ", F_AMOUNT = " + v[2] + ", F_QTY = " + v[3] + ", F_STAMP = " + v[4] +
         ", F_DAY = " + v[5] + ", F_FLAG = " + v[6] + ", F_COUNT = " + v[7] + " WHERE F_ID = " + k +
         " ELSE INSERT INTO " + table +
         " (F_ID, F_NAME, F_CODE, F_AMOUNT, F_QTY, F_STAMP, F_DAY, F_FLAG, F_COUNT) VALUES (" + k + ", " + v[0] + ", " +
         v[1] + ", " + v[2] + ", " + v[3] + ", " + v[4] + ", " + v[5] + ", " + v[6] + ", " + v[7] + ")";
}

Error execAll(db::Executor& db, const std::vector<std::string>& statements) {
  // Stops at the first error and hands it back, so a caller inside InTransaction passes the
  // failure on instead of finishing with half of the statements.
  for (const auto& s : statements) {
    auto [n, err] = db.Exec(s);
    if (err) return err;
  }
  return {};
}

// On an error found keeps its old value, so callers must look at the error first.
Error exists(db::Executor& db, const std::string& sql, bool& found) {
  auto [t, err] = db::QueryAll(db, sql);
  if (err) return err;
  found = !t.rows.empty();
  return {};
}

// Picks a key and removes it from v, so no later operation chooses it again. v must not be empty;
// the callers check that first.
std::string takeRandom(Rng& rng, std::vector<std::string>& v) {
  const size_t i = static_cast<size_t>(pick(rng, static_cast<int>(v.size())));
  std::string k = v[i];
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  return k;
}

}  // namespace

// Doubles each quote, so O'Neil becomes 'O''Neil'. Going byte by byte is enough for UTF-8, where
// no byte of a multi-byte character equals a quote.
std::string Lit(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Without the N the server reads the literal in the database's code page and loses the characters
// outside it.
std::string NLit(const std::string& text) { return "N" + Lit(text); }

// The side shifts the seed by less than 1000 while neighbouring seeds lie 1000003 apart, so two
// sides with the same seed normally get different streams. pace_ is a generator of its own, so
// drawing the pauses takes nothing from the stream that chooses the operations.
Writer::Writer(std::string side, uint64_t seed, Opener open)
    : side_(std::move(side)),
      rng_(seed * 1000003ULL + std::hash<std::string>{}(side_) % 1000),
      pace_(seed ^ 0x9e3779b97f4a7c15ULL),
      open_(std::move(open)) {}

Writer::~Writer() { Stop(); }

void Writer::Start() {
  // Cleared before the thread exists; otherwise loop could still see the true left by an earlier
  // Stop and end at once. An earlier thread must have been joined, because assigning over a
  // joinable std::thread terminates the program.
  stop_ = false;
  thread_ = std::thread([this] { loop(); });
}

void Writer::Stop() {
  // The flag has to come before the join, or the join would wait for a loop that never ends. An
  // attempt already running is finished first. A second call finds nothing to join and does no
  // harm.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::map<std::string, int64_t> Writer::OpsByKind() {
  std::lock_guard<std::mutex> lock(mu_);
  return byKind_;
}

// Returns a copy, so the caller can read it while the writer goes on. This and the Note methods
// take mu_ themselves and must not be called with it held, as std::mutex is not recursive.
std::map<std::string, int64_t> Writer::CounterMax() {
  std::lock_guard<std::mutex> lock(mu_);
  return counterMax_;
}

void Writer::NoteBackstep(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  backsteps_.push_back(text);
}

std::vector<std::string> Writer::Backsteps() {
  std::lock_guard<std::mutex> lock(mu_);
  return backsteps_;
}

void Writer::NoteCounter(const std::string& id, int64_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& m = counterMax_[id];
  // A new id starts at 0 in the map, and a lower value never replaces a higher one.
  m = std::max(m, value);
}

void Writer::loop() {
  std::unique_ptr<db::Database> db;
  while (!stop_) {
    // The next operation is drawn only after this one has succeeded. That is why Next may add or
    // remove keys in its lists before the SQL has run: later operations still find the lists in
    // step with the database.
    Op op = Next(rng_);
    int failures = 0;
    for (;;) {
      // A stop between attempts leaves the operation uncounted and its done uncalled.
      if (stop_) return;
      if (!db) db = open_();
      Error err = db ? op.run(*db) : Error::New("no connection");
      if (!err) break;
      ++retries_;
      // Five failures with a pause of 200 ms each mean about a second on a connection before it is
      // dropped. With no connection open_ is tried again on every attempt, and a null result
      // counts as a failure too.
      if (++failures % 5 == 0) db.reset();  // a restarted server: connect anew
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // db is set here, since the retry loop is left only after run has succeeded on it.
    if (op.done) op.done(*db);
    ++ops_;
    rows_ += op.rows;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++byKind_[op.kind];
    }
    const int pauseMs = 40 + static_cast<int>(pace_() % 200);
    // The pause of 40 to 239 ms is slept in slices of 20 ms so that Stop is noticed quickly; 45 ms
    // takes three slices, hence 60 ms.
    for (int waited = 0; waited < pauseMs && !stop_; waited += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// ---- the shop ----

std::vector<std::string> ShopWriter::LogTags() {
  std::lock_guard<std::mutex> lock(tagsMu_);
  return tags_;
}

Op ShopWriter::Next(Rng& rng) {
  // The limits are cumulative, so a share is the distance from the limit before: 22 to 27 gives
  // deletes of items 6 in 100. Where nothing is there to delete or change, the method makes a new
  // row instead.
  const int r = pick(rng, 100);
  if (r < 22) return itemUpsert(rng);
  if (r < 28) return itemDelete(rng);
  if (r < 35) return goodsUpsert(rng);
  if (r < 37) return goodsDelete(rng);
  if (r < 52) return bill(rng);
  if (r < 60) return receptionNew(rng);
  if (r < 68) return receptionChange(rng);
  if (r < 71) return receptionDelete(rng);
  if (r < 94) return logRow(rng);
  return counter(rng);
}

Op ShopWriter::itemUpsert(Rng& rng) {
  const int n = ++n_;
  std::string key;
  // Four in ten calls rewrite a live key once there is one, which exercises the UPDATE branch; the
  // others add a key.
  if (!items_.empty() && chance(rng, 40)) {
    key = oneOf(rng, items_);
  } else {
    key = itemKey(rng, "I", n);
    items_.push_back(key);
  }
  const std::string sql = soakUpsert("T_SOAKITEM", key, soakValues(rng, n));
  return {"item upsert", 1, [sql](db::Database& db) { return execAll(db, {sql}); }, nullptr};
}

Op ShopWriter::itemDelete(Rng& rng) {
  if (items_.empty()) return itemUpsert(rng);
  // Deleting a row that is already gone is no error, so a repeated attempt needs no check.
  const std::string sql = "DELETE FROM T_SOAKITEM WHERE F_ID = " + Lit(takeRandom(rng, items_));
  return {"item delete", 1, [sql](db::Database& db) { return execAll(db, {sql}); }, nullptr};
}

Op ShopWriter::goodsUpsert(Rng& rng) {
  const int n = ++n_;
  std::string key;
  if (!goods_.empty() && chance(rng, 40)) {
    key = oneOf(rng, goods_);
  } else {
    key = itemKey(rng, "G", n);
    goods_.push_back(key);
  }
  // Drawn once and used in both branches, so that update and insert leave the same row.
  const std::string k = Lit(key), name = NLit(nameValue(rng, n)), price = std::to_string(pick(rng, 10000)) + ".25",
                    enabled = std::to_string(pick(rng, 2)), added = dateTimeLiteral(rng);
  const std::string sql = "IF EXISTS (SELECT 1 FROM T_GOODS WHERE F_GOODSID = " + k +
                          ") UPDATE T_GOODS SET F_NAME = " + name + ", F_PRICE = " + price +
                          ", F_ENABLED = " + enabled + ", F_ADDDATE = " + added + " WHERE F_GOODSID = " + k +
                          " ELSE INSERT INTO T_GOODS (F_GOODSID, F_NAME, F_PRICE, F_ENABLED, F_ADDDATE) VALUES (" + k +
                          ", " + name + ", " + price + ", " + enabled + ", " + added + ")";
  return {"goods upsert", 1, [sql](db::Database& db) { return execAll(db, {sql}); }, nullptr};
}

Op ShopWriter::goodsDelete(Rng& rng) {
  if (goods_.empty()) return goodsUpsert(rng);
  const std::string sql = "DELETE FROM T_GOODS WHERE F_GOODSID = " + Lit(takeRandom(rng, goods_));
  return {"goods delete", 1, [sql](db::Database& db) { return execAll(db, {sql}); }, nullptr};
}

// A finished bill with its payments and credits, written in one transaction
// as the point-of-sale program does; half of them settle an open reception.
Op ShopWriter::bill(Rng& rng) {
  const int n = ++n_;
  char id[32];
  std::snprintf(id, sizeof id, "SB%06d", n);
  const std::string billId = id;
  const bool client = chance(rng, 50);
  // Kept as one literal so that the bill, its payments and its credit all name the same client, or
  // all NULL.
  const std::string clientId = client ? Lit("C" + std::to_string(pick(rng, 50))) : "NULL";
  std::vector<std::string> statements;
  statements.push_back(
      "INSERT INTO T_CHECKOUT (F_ID, F_SHOPID, F_CLIENTID, F_DATETIME, F_INTEGRAL, F_ISCHECKED) VALUES (" +
      Lit(billId) + ", " + Lit(kShopId) + ", " + clientId + ", " + dateTimeLiteral(rng) + ", " +
      (chance(rng, 20) ? "NULL" : std::to_string(pick(rng, 400)) + ".5") + ", " + (chance(rng, 50) ? "0" : "NULL") +
      ")");
  const int payments = 1 + pick(rng, 3);
  static const std::vector<std::string> types = {"现金", "储值卡", "微信", "O'卡"};
  for (int p = 0; p < payments; ++p) {
    statements.push_back(
        "INSERT INTO T_CHECKOUTPAYMENT (F_ID, F_CHECKOUTID, F_CLIENTID, F_TYPE, F_GATHERING) VALUES (" +
        Lit(billId + "-P" + std::to_string(p)) + ", " + Lit(billId) + ", " + clientId + ", " + NLit(oneOf(rng, types)) +
        ", " + moneyLiteral(rng) + ")");
  }
  // Counts the rows the transaction writes: a bill with two payments, a credit and a settled
  // reception makes 5.
  int rows = 1 + payments;
  if (chance(rng, 40)) {
    statements.push_back(
        "INSERT INTO T_CREDIT (F_ID, F_CHECKOUTID, F_CLIENTID, F_TYPE, F_CREDITMONEY, F_CREDITDATE) VALUES (" +
        Lit(billId + "-K") + ", " + Lit(billId) + ", " + clientId + ", " + NLit("储值卡") + ", " + moneyLiteral(rng) +
        ", " + dateTimeLiteral(rng) + ")");
    ++rows;
  }
  std::string settled;
  if (!open_.empty() && chance(rng, 50)) {
    settled = takeRandom(rng, open_);
    // A settled reception leaves both open_ and consumes_, so no later operation changes, deletes
    // or settles it again.
    consumes_.erase(settled);
    statements.push_back("UPDATE T_RECEIVE SET F_CHECKOUTID = " + Lit(billId) + " WHERE F_ID = " + Lit(settled));
    ++rows;
  }
  return {"bill", rows,
          [billId, statements](db::Database& db) {
            return db::InTransaction(db, [&](db::Tx& tx) -> Error {
              bool found = false;
              if (Error e = exists(tx, "SELECT 1 FROM T_CHECKOUT WHERE F_ID = " + Lit(billId), found)) return e;
              // The plain inserts would fail on a second run. If a commit went through but its
              // answer was lost, the retry finds the bill here and reports success; one row is
              // proof enough, since all of them were committed together.
              if (found) return {};
              return execAll(tx, statements);
            });
          },
          nullptr};
}

// An open reception with one or two consumption lines and maybe a worker.
Op ShopWriter::receptionNew(Rng& rng) {
  const int n = ++n_;
  char id[32];
  std::snprintf(id, sizeof id, "SR%06d", n);
  const std::string rid = id;
  std::vector<std::string> statements;
  statements.push_back("INSERT INTO T_RECEIVE (F_ID, F_SHOPID, F_CHECKOUTID, F_PRIORCHECKOUTID, F_DATETIME) VALUES (" +
                       Lit(rid) + ", " + Lit(kShopId) + ", NULL, " + (chance(rng, 20) ? Lit("SB000001") : "NULL") +
                       ", " + dateTimeLiteral(rng) + ")");
  const int lines = 1 + pick(rng, 2);
  for (int c = 0; c < lines; ++c) {
    const std::string cid = rid + "-C" + std::to_string(c);
    statements.push_back("INSERT INTO T_CONSUME (F_ID, F_RECEIVEID, F_GOODSID, F_QTY) VALUES (" + Lit(cid) + ", " +
                         Lit(rid) + ", " + Lit("G" + std::to_string(pick(rng, 100))) + ", " +
                         std::to_string(pick(rng, 100)) + ".125)");
    if (chance(rng, 50)) {
      statements.push_back("INSERT INTO T_CONSUMEWORKER (F_ID, F_CONSUMEID, F_RECEIVEID, F_WORKERID) VALUES (" +
                           Lit(cid + "-W") + ", " + Lit(cid) + ", " + Lit(rid) + ", " + std::to_string(pick(rng, 9)) +
                           ")");
    }
  }
  open_.push_back(rid);
  // Holds the next free line number, not just a count: after lines C0 and C1 it is 2, and
  // receptionChange names its new line C2.
  consumes_[rid] = lines;
  return {"reception new", static_cast<int>(statements.size()),
          [rid, statements](db::Database& db) {
            return db::InTransaction(db, [&](db::Tx& tx) -> Error {
              bool found = false;
              if (Error e = exists(tx, "SELECT 1 FROM T_RECEIVE WHERE F_ID = " + Lit(rid), found)) return e;
              // The same guard as in bill, for a retry after a commit whose answer was lost.
              if (found) return {};
              return execAll(tx, statements);
            });
          },
          nullptr};
}

// A change to an open reception: its time and a consumption line (a new one
// or a new quantity), in one transaction.
Op ShopWriter::receptionChange(Rng& rng) {
  if (open_.empty()) return receptionNew(rng);
  const std::string rid = oneOf(rng, open_);
  int& lines = consumes_[rid];
  std::vector<std::string> statements;
  statements.push_back("UPDATE T_RECEIVE SET F_DATETIME = " + dateTimeLiteral(rng) + " WHERE F_ID = " + Lit(rid));
  if (chance(rng, 50)) {
    // The number goes up while the SQL is built, not when it runs, so every attempt uses the same
    // id and the IF NOT EXISTS can recognise it.
    const std::string cid = rid + "-C" + std::to_string(lines++);
    statements.push_back("IF NOT EXISTS (SELECT 1 FROM T_CONSUME WHERE F_ID = " + Lit(cid) +
                         ") INSERT INTO T_CONSUME (F_ID, F_RECEIVEID, F_GOODSID, F_QTY) VALUES (" + Lit(cid) + ", " +
                         Lit(rid) + ", NULL, " + std::to_string(pick(rng, 100)) + ".5)");
  } else {
    // Line C0 is there for every open reception, because receptionNew writes at least one line and
    // only receptionDelete removes any. Setting a fixed quantity also makes a repeat harmless.
    statements.push_back("UPDATE T_CONSUME SET F_QTY = " + std::to_string(pick(rng, 1000)) +
                         ".001 WHERE F_ID = " + Lit(rid + "-C0"));
  }
  return {"reception change", 2,
          [statements](db::Database& db) {
            return db::InTransaction(db, [&](db::Tx& tx) { return execAll(tx, statements); });
          },
          nullptr};
}

Op ShopWriter::receptionDelete(Rng& rng) {
  if (open_.empty()) return receptionNew(rng);
  const std::string rid = takeRandom(rng, open_);
  consumes_.erase(rid);
  // The dependent rows go before the rows they refer to: workers, then lines, then the reception.
  const std::vector<std::string> statements = {"DELETE FROM T_CONSUMEWORKER WHERE F_RECEIVEID = " + Lit(rid),
                                               "DELETE FROM T_CONSUME WHERE F_RECEIVEID = " + Lit(rid),
                                               "DELETE FROM T_RECEIVE WHERE F_ID = " + Lit(rid)};
  return {"reception delete", 1,
          [statements](db::Database& db) {
            return db::InTransaction(db, [&](db::Tx& tx) { return execAll(tx, statements); });
          },
          nullptr};
}

Op ShopWriter::logRow(Rng& rng) {
  const int n = ++n_;
  // The tag, such as soak-7-42 for seed 7 and number 42, identifies the row: the IF NOT EXISTS
  // below looks for it, so a retry adds no second row.
  const std::string tag = "soak-" + std::to_string(seed_) + "-" + std::to_string(n);
  static const std::vector<std::string> operations = {"结账", "改单", "删单 'x'", "开台", "Ā 非GBK 😀"};
  static const std::vector<std::string> tables = {"T_CHECKOUT", "T_RECEIVE", "T_CLIENT", "T_GOODS"};
  // The upload purges rows older than 60 days unless they are about T_CLIENT
  // or their operation holds 改单 or 删单: only those get old dates.
  const std::string table = oneOf(rng, tables), operation = oneOf(rng, operations);
  const bool kept =
      table == "T_CLIENT" || operation.find("改单") != std::string::npos || operation.find("删单") != std::string::npos;
  // A row on T_GOODS with 改单 may get any date from 2000 to 2029, while one with 结账 gets the
  // present time or NULL.
  const std::string when = kept ? dateTimeLiteral(rng) : chance(rng, 10) ? "NULL" : "getdate()";
  const std::string sql =
      "IF NOT EXISTS (SELECT 1 FROM T_UPDATELOG WHERE F_REMARK = " + NLit(tag) +
      ") INSERT INTO T_UPDATELOG (F_SHOPID, F_TABLENAME, F_KEYID, F_OPERATION, F_DATETIME, F_USERNAME, F_REMARK, "
      "F_CHECKOUTID, F_WORKERID, F_IsUpload) VALUES (" +
      Lit(kShopId) + ", " + Lit(table) + ", " + Lit("K'" + std::to_string(n)) + ", " + NLit(operation) + ", " + when +
      ", " + (chance(rng, 20) ? "NULL" : NLit("张三")) + ", " + NLit(tag) + ", " +
      (chance(rng, 50) ? "NULL" : Lit("SB" + std::to_string(n))) + ", " + std::to_string(pick(rng, 9)) + ", " +
      (chance(rng, 50) ? "0" : "NULL") + ")";
  // The tag is published only in done, so LogTags lists no row whose insert has not been reported
  // as successful.
  return {"log row", 1, [sql](db::Database& db) { return execAll(db, {sql}); },
          [this, tag](db::Database&) {
            std::lock_guard<std::mutex> lock(tagsMu_);
            tags_.push_back(tag);
          }};
}

// The point-of-sale program takes the next number of a counter.
Op ShopWriter::counter(Rng& rng) {
  const std::string id = oneOf(rng, kSyncCounters);
  const int step = 1 + pick(rng, 3);
  // Shared between run and done, which are separate closures: run stores the number it read, and
  // done checks it. A repeated attempt overwrites it, so the last one counts.
  auto value = std::make_shared<int64_t>(0);
  return {
      "counter", 1,
      [id, step, value](db::Database& db) {
        return db::InTransaction(db, [&](db::Tx& tx) -> Error {
          // Updating first takes the row's lock until the transaction ends, so the SELECT reads
          // this step's own result and no other writer's.
          auto [n, err] = tx.Exec("UPDATE T_AUTOID SET F_VALUE = F_VALUE + " + std::to_string(step) +
                                  " WHERE F_ID = " + Lit(id) + " AND F_SHOPID = " + Lit(kShopId));
          if (err) return err;
          auto [t, qerr] = db::QueryAll(
              tx, "SELECT F_VALUE FROM T_AUTOID WHERE F_ID = " + Lit(id) + " AND F_SHOPID = " + Lit(kShopId));
          if (qerr) return qerr;
          if (!t.rows.empty()) *value = std::get<int64_t>(t.rows[0][0]);
          return {};
        });
      },
      [this, id, step, value](db::Database&) {
        // The number before this one must not be below a number the shop
        // gave out before: a counter set back hands numbers out twice.
        const int64_t before = *value - step, gaveOut = CounterMax()[id];
        if (before < gaveOut) {
          NoteBackstep(id + " went back at the shop from " + std::to_string(gaveOut) + " to " + std::to_string(before));
        }
        // Recorded only after the check. With step 2 and a new value of 12, before is 10; if 12
        // were already stored as the highest, every step would look like a step back.
        NoteCounter(id, *value);
      }};
}

// ---- the centre ----

Op CentralWriter::Next(Rng& rng) {
  // Cumulative limits again: 50 upserts and 12 deletes of refs, 20 upserts and 6 deletes of
  // workers, and 12 counter moves in 100.
  const int r = pick(rng, 100);
  if (r < 50) return refUpsert(rng);
  if (r < 62) return refDelete(rng);
  if (r < 82) return workerUpsert(rng);
  if (r < 88) return workerDelete(rng);
  return counter(rng);
}

Op CentralWriter::refUpsert(Rng& rng) {
  const int n = ++n_;
  std::string key;
  if (!refs_.empty() && chance(rng, 40)) {
    key = oneOf(rng, refs_);
  } else {
    key = itemKey(rng, "R", n);
    refs_.push_back(key);
  }
  const std::string sql = soakUpsert("T_SOAKREF", key, soakValues(rng, n));
  return {"ref upsert", 1, [sql](db::Database& db) { return execAll(db, {sql}); }, nullptr};
}

Op CentralWriter::refDelete(Rng& rng) {
  if (refs_.empty()) return refUpsert(rng);
  const std::string sql = "DELETE FROM T_SOAKREF WHERE F_ID = " + Lit(takeRandom(rng, refs_));
  return {"ref delete", 1, [sql](db::Database& db) { return execAll(db, {sql}); }, nullptr};
}

Op CentralWriter::workerUpsert(Rng& rng) {
  const int n = ++n_;
  int id;
  if (!workers_.empty() && chance(rng, 40)) {
    id = workers_[static_cast<size_t>(pick(rng, static_cast<int>(workers_.size())))];
  } else {
    // Worker ids start above 1000 and have gaps, because n_ also counts the upserts of refs.
    id = 1000 + n;
    workers_.push_back(id);
  }
  // The birthday is put together from single digits, so month 01 to 09 and day 10 to 19 always
  // form a valid date, such as '1973-04-15'.
  const std::string k = std::to_string(id), name = NLit(nameValue(rng, n)),
                    birthday = chance(rng, 30)
                                   ? "NULL"
                                   : "'19" + std::to_string(50 + pick(rng, 50)) + "-0" +
                                         std::to_string(1 + pick(rng, 9)) + "-1" + std::to_string(pick(rng, 10)) + "'",
                    state = std::to_string(pick(rng, 256));
  const std::string sql = "IF EXISTS (SELECT 1 FROM T_WORKER WHERE F_WORKERID = " + k +
                          ") UPDATE T_WORKER SET F_NAME = " + name + ", F_BIRTHDAY = " + birthday +
                          ", F_STATE = " + state + " WHERE F_WORKERID = " + k +
                          " ELSE INSERT INTO T_WORKER (F_WORKERID, F_NAME, F_BIRTHDAY, F_STATE) VALUES (" + k + ", " +
                          name + ", " + birthday + ", " + state + ")";
  return {"worker upsert", 1, [sql](db::Database& db) { return execAll(db, {sql}); }, nullptr};
}

Op CentralWriter::workerDelete(Rng& rng) {
  if (workers_.empty()) return workerUpsert(rng);
  const size_t i = static_cast<size_t>(pick(rng, static_cast<int>(workers_.size())));
  const std::string sql = "DELETE FROM T_WORKER WHERE F_WORKERID = " + std::to_string(workers_[i]);
  // Removed from the list when the operation is made, so workerUpsert cannot pick the deleted id
  // again.
  workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
  return {"worker delete", 1, [sql](db::Database& db) { return execAll(db, {sql}); }, nullptr};
}

// Head office moves a shop's counter on (the server keeps the higher value).
Op CentralWriter::counter(Rng& rng) {
  const std::string id = oneOf(rng, kSyncCounters);
  const int step = 1 + pick(rng, 5);
  auto value = std::make_shared<int64_t>(0);
  return {"counter", 1,
          [id, step, value](db::Database& db) {
            return db::InTransaction(db, [&](db::Tx& tx) -> Error {
              auto [n, err] = tx.Exec("UPDATE SIM_AUTOID SET F_VALUE = F_VALUE + " + std::to_string(step) +
                                      " WHERE F_ID = " + Lit(id) + " AND F_SHOPID = " + Lit(kShopId));
              if (err) return err;
              auto [t, qerr] = db::QueryAll(
                  tx, "SELECT F_VALUE FROM SIM_AUTOID WHERE F_ID = " + Lit(id) + " AND F_SHOPID = " + Lit(kShopId));
              if (qerr) return qerr;
              *value = t.rows.empty() ? 0 : std::get<int64_t>(t.rows[0][0]);
              return {};
            });
          },
          [this, id, value](db::Database&) {
            // Zero stands for a counter row that was not found, and nothing is recorded for it.
            // Unlike at the shop, no check for a step back is made here.
            if (*value > 0) NoteCounter(id, *value);
          }};
}

}  // namespace tenvo::soak
