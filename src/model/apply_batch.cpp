#include "model/apply_batch.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "db/session_settings.h"
#include "model/row_read.h"
#include "model/sqlgen.h"

namespace tenvo::model {

namespace {

// Every error ends the batch and rolls back its transaction; only the final
// select produces a result.
constexpr const char* kBatchOptions = "SET XACT_ABORT ON; SET NOCOUNT ON";
// The pool hands connections out again as they are: the options go back to
// the driver's defaults.
constexpr const char* kResetOptions = "SET XACT_ABORT OFF; SET NOCOUNT OFF";

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A statement from the server on lines of its own, so that a trailing "--"
// comment in it ends with its line, and closed with ";".
void appendStatement(std::string& out, const std::string& statement) {
  out += statement;
  out += "\n;\n";
}

// Ends the batch, before the record's statement, unless the row's existence
// is as assumed: the reference's count query, asked on the server. The key
// literal comes from the server too: the closing parenthesis goes on the
// next line.
void appendGuard(std::string& out, const std::string& table, const basepb::BaseSqlMsg& m, const std::string& key,
                 bool exists) {
  out += exists ? "IF NOT EXISTS (SELECT 1 FROM " : "IF EXISTS (SELECT 1 FROM ";
  out += table;
  out += " WHERE ";
  out += m.keycolname();
  out += " = ";
  out += key;
  out += "\n) RETURN;\n";
}

// Runs work in a transaction of its own, with the batches' session options,
// and commits it when work succeeds; the options go back first, whatever
// happened (a connection where they cannot is closed, not pooled).
template <class Work>
Error inTransaction(db::Database& db, Work work) {
  auto [tx, err] = db.Begin();
  if (err) return err;
  db::SessionSettings options(*tx, kResetOptions);
  Error failed = options.Set(kBatchOptions);
  if (!failed) failed = work(*tx);
  Error reset = options.Restore();
  if (failed || reset) {
    // A rollback that fails closes the connection, and the server rolls back.
    (void)tx->Rollback();
    return failed ? failed : reset;
  }
  return tx->Commit();
}

// Which of the chunk's keys exist now, as key literals: the assumption the
// batch is built on (its guards check every one of them).
Result<std::unordered_set<std::string>> existingKeys(db::Executor& ex, const std::string& table,
                                                     const std::string& keyType,
                                                     const std::vector<BatchRecord>& chunk) {
  const std::string& keyColumn = chunk.front().record->keycolname();
  std::string sql = "select " + keyColumn + " from " + table + " where " + keyColumn + " in (";
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (i) sql += ',';
    sql += *chunk[i].key;
    sql += '\n';
  }
  sql += ')';
  auto [rows, err] = ex.Query(sql);
  if (err) return {{}, err};
  const db::ColumnType type = rows->ColumnTypes().empty() ? db::ColumnType::kUnknown : rows->ColumnTypes().front();
  std::unordered_set<std::string> out;
  while (rows->Next()) {
    const db::Row& row = rows->Current();
    if (!row.empty()) out.insert(KeyText(LocalKeyLiteral(row[0], keyType, type)));
  }
  if (Error e = rows->Err()) return {{}, e};
  return {std::move(out), Error()};
}

}  // namespace

bool Batchable(const basepb::BaseSqlMsg& record) {
  if (!record.deletesql().empty()) return true;
  return !blank(record.updatesql()) && !blank(record.insertsql());
}

namespace {

bool quoted(std::string_view literal) {
  if (literal.size() >= 2 && (literal[0] == 'N' || literal[0] == 'n') && literal[1] == '\'') literal.remove_prefix(1);
  return literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'';
}

// The integer a key text spells (blanks around it, a sign, leading zeros
// allowed, as SQL Server reads text as an int): its digits without the
// zeros, or nothing.
std::optional<std::string> integerOf(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text == "0") negative = false;
  return (negative ? "-" : "") + std::string(text);
}

}  // namespace

std::string KeyText(std::string_view literal) {
  std::string out;
  if (quoted(literal)) {
    std::string_view v = literal;
    if (v[0] != '\'') v.remove_prefix(1);
    v = v.substr(1, v.size() - 2);
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      out += v[i];
      if (v[i] == '\'' && i + 1 < v.size() && v[i + 1] == '\'') ++i;
    }
  } else {
    out = literal;
  }
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// What a hash in NamedKeys stands for: a key's text, the number of a bare
// key, the number of a quoted key whose text is not those plain digits.
constexpr char kHashText = 'T';
constexpr char kHashBareNumber = 'B';
constexpr char kHashQuotedNumber = 'Q';

// 64-bit FNV-1a of the kind and the text, then a final mix so that texts
// that differ in their last bytes spread over the whole range.
uint64_t keyHash(char kind, std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto step = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  step(static_cast<unsigned char>(kind));
  for (char c : text) step(static_cast<unsigned char>(c));
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

}  // namespace

void NamedKeys::Reserve(size_t keys) { hashes_.reserve(keys); }

// A server key is kept in the fewest forms that still answer every question
// Names asks: a bare number as its number (any local key of that number is
// named by it, whatever its text); a quoted one as its text, and as its
// number when the text is not already the plain digits Names looks for; any
// other key as its text.
void NamedKeys::Add(std::string_view serverKey) {
  const std::string text = KeyText(serverKey);
  const std::optional<std::string> n = integerOf(text);
  if (n && !quoted(serverKey)) {
    hashes_.push_back(keyHash(kHashBareNumber, *n));
    return;
  }
  hashes_.push_back(keyHash(kHashText, text));
  if (n && *n != text) hashes_.push_back(keyHash(kHashQuotedNumber, *n));
}

void NamedKeys::Seal() {
  std::sort(hashes_.begin(), hashes_.end());
  hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
}

bool NamedKeys::has(uint64_t hash) const { return std::binary_search(hashes_.begin(), hashes_.end(), hash); }

// Equal texts name each other; a number is named by a bare server key of
// that number, and a bare local key also by a quoted one (kept as its text
// when that is the plain digits).
bool NamedKeys::Names(std::string_view localKey) const {
  const std::string text = KeyText(localKey);
  if (has(keyHash(kHashText, text))) return true;
  const std::optional<std::string> n = integerOf(text);
  if (!n) return false;
  if (has(keyHash(kHashBareNumber, *n))) return true;
  if (quoted(localKey)) return false;
  return has(keyHash(kHashQuotedNumber, *n)) || has(keyHash(kHashText, *n));
}

std::string LocalKeyLiteral(const db::Value& v, const std::string& keyType, db::ColumnType type) {
  using db::ColumnType;
  switch (type) {
    case ColumnType::kText:
    case ColumnType::kNationalText:
    case ColumnType::kBinary:
    case ColumnType::kGuid:
    case ColumnType::kDate:
    case ColumnType::kTime:
    case ColumnType::kDateTime:
    case ColumnType::kDateTimeOffset: return GetValue(v, type);
    default: return keyType == "int" ? textOf(v) : QuotedText(textOf(v));
  }
}

Result<std::string> RunRecordChunk(db::Database& db, const std::string& table, const std::string& keyType,
                                   const std::vector<BatchRecord>& chunk) {
  std::string outcomes;
  Error err = inTransaction(db, [&](db::Tx& tx) {
    auto [exists, kerr] = existingKeys(tx, table, keyType, chunk);
    if (kerr) return kerr;
    // What the reference would do with each record, given what the records
    // before it did.
    std::string batch;
    for (const BatchRecord& r : chunk) {
      const basepb::BaseSqlMsg& m = *r.record;
      const std::string key = KeyText(*r.key);
      const bool there = exists.count(key) > 0;
      appendGuard(batch, table, m, *r.key, there);
      if (!m.deletesql().empty()) {
        if (there) appendStatement(batch, m.deletesql());
        outcomes += there ? kOutcomeDeleted : kOutcomeSkipped;
        exists.erase(key);
      } else {
        appendStatement(batch, there ? m.updatesql() : m.insertsql());
        outcomes += there ? kOutcomeUpdated : kOutcomeInserted;
        exists.insert(key);
      }
    }
    // Reached only when no guard ended the batch.
    const std::string done = std::to_string(chunk.size());
    batch += "SELECT " + done + "\n";
    auto [rows, qerr] = tx.Query(batch);
    if (qerr) return qerr;
    const bool reached = rows->Next() && !rows->Current().empty() && textOf(rows->Current()[0]) == done;
    while (rows->Next()) {
    }
    if (Error e = rows->Err()) return e;
    if (!reached) return Error::New("the batch ended before its last record");
    return Error();
  });
  if (err) return {"", err};
  return {std::move(outcomes), Error()};
}

Error RunRemovalChunk(db::Database& db, const std::string& table, const std::string& keyColumn,
                      const std::vector<const std::string*>& keys) {
  std::string batch;
  const std::string head = "delete from " + table + " where " + keyColumn + " = ";
  for (const std::string* key : keys) appendStatement(batch, head + *key);
  return inTransaction(db, [&](db::Tx& tx) { return tx.Exec(batch).err; });
}

}  // namespace tenvo::model
