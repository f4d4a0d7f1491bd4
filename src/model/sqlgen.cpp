#include "model/sqlgen.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <variant>

#include "model/changetracking.h"

namespace tenvo::model {

namespace {

constexpr const char* kMsgReadingRows = "生成新增和修改语句出错";
constexpr const char* kMsgBuildFailed = "生成更新和新增脚本时出错: 表：%s  错误: %s";
constexpr const char* kMsgReadingChanges = "检测是否需要更新基础信息到服务端，根据当前变更号，取出变更记录:";
constexpr const char* kMsgNoLiteral = "default:  ";
constexpr const char* kMsgNoKeyColumn = "分页读取表时结果中没有主键列：";
constexpr const char* kMsgUnreadablePage = "分页读取表时一整页的行都读不出来，无法接着读下一页";
constexpr const char* kMsgPagingStuck = "分页读取表时没有前进，停在主键值：";

// SQL Server reads a constant with a decimal point as numeric, which holds at
// most 38 digits; a longer one is refused outright.
constexpr size_t kMaxDecimalDigits = 38;

// Plain diagnostic lines go to standard error, not to the log.
void diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The table's error in the text of a failed build, of the same kind.
Error buildFailed(const std::string& table, const Error& err) {
  std::string out = kMsgBuildFailed;
  size_t at = out.find("%s");
  out.replace(at, 2, table);
  out.replace(out.find("%s", at + table.size()), 2, err.Text());
  return err.Rewrite(std::move(out));
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '\'';
  size_t start = 0;
  for (size_t q = text.find('\''); q != std::string_view::npos; q = text.find('\'', start)) {
    out.append(text.substr(start, q + 1 - start));
    out += '\'';
    start = q + 1;
  }
  out.append(text.substr(start));
  out += '\'';
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "0x";
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (unsigned char b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 15];
  }
}

// The 36-character text of a uniqueidentifier. Drivers deliver that text; 16
// raw bytes are SQL Server's storage order, whose first three groups are
// little-endian.
std::string guidText(std::string_view v) {
  if (v.size() != 16) return std::string(v);
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    unsigned char b = static_cast<unsigned char>(v[kOrder[k]]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Writes v as exactly `width` decimal digits.
void appendDigits(std::string& out, int v, int width) {
  char buf[12];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void appendDate(std::string& out, const db::Date& d) {
  appendDigits(out, d.year, 4);
  out += '-';
  appendDigits(out, d.month, 2);
  out += '-';
  appendDigits(out, d.day, 2);
}

// hh:mm:ss, then the fraction's significant digits: datetime2 and time hold
// 100 ns, seven digits; datetime's 1/300 s arrive rounded to milliseconds.
void appendTime(std::string& out, const db::Time& t) {
  appendDigits(out, t.hour, 2);
  out += ':';
  appendDigits(out, t.minute, 2);
  out += ':';
  appendDigits(out, t.second, 2);
  int units = t.nanos / 100;
  if (units <= 0) return;
  int digits = 7;
  while (units % 10 == 0) {
    units /= 10;
    --digits;
  }
  out += '.';
  appendDigits(out, units, digits);
}

void appendOffset(std::string& out, int minutes) {
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
}

// Digits of a fixed-point text as the precision of a numeric constant counts
// them: the integer part without leading zeros, and every decimal.
size_t precisionOf(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  while (!ip.empty() && ip.front() == '0') ip.remove_prefix(1);
  return ip.size() + fp.size();
}

template <class F>
bool readsBack(std::string_view s, F v) {
  F back{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
  return ec == std::errc() && ptr == s.data() + s.size() && back == v;
}

size_t decimalsOf(std::string_view s) {
  size_t dot = s.find('.');
  return dot == std::string_view::npos ? 0 : s.size() - dot - 1;
}

// Six decimals, as the literal has always been written, wherever that text
// stores the same value (for real: the same 32-bit value); 0.0000001 and
// 123456.789012345 need more, and get the shortest fixed-point text that
// does. Past the 38 digits a numeric constant holds, E-notation, which SQL
// Server reads as float. Six decimals can only read back when the shortest
// text has no more than six, so that is looked at first.
template <class F>
void appendFloat(std::string& out, double v) {
  const F x = static_cast<F>(v);
  char shortest[400];
  auto r = std::to_chars(shortest, shortest + sizeof shortest, x, std::chars_format::fixed);
  std::string_view fixed = r.ec == std::errc() ? std::string_view(shortest, r.ptr - shortest) : std::string_view();
  if (!fixed.empty() && decimalsOf(fixed) <= 6) {
    char six[400];
    auto s = std::to_chars(six, six + sizeof six, v, std::chars_format::fixed, 6);
    std::string_view text(six, s.ptr - six);
    if (s.ec == std::errc() && precisionOf(text) <= kMaxDecimalDigits && readsBack(text, x)) {
      out.append(text);
      return;
    }
  }
  if (!fixed.empty() && precisionOf(fixed) <= kMaxDecimalDigits) {
    out.append(fixed);
    return;
  }
  char sci[64];
  r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  for (char* p = sci; p != r.ptr; ++p) {
    if (*p == 'e') *p = 'E';
  }
  out.append(sci, r.ptr);
}

bool isTimeColumn(db::ColumnType t) { return t == db::ColumnType::kTime; }

// appendLiteral switches on the value's kind by its index in db::Value.
static_assert(std::is_same_v<std::variant_alternative_t<1, db::Value>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<4, db::Value>, db::Text>);
static_assert(std::is_same_v<std::variant_alternative_t<6, db::Value>, db::Decimal>);
static_assert(std::is_same_v<std::variant_alternative_t<10, db::Value>, db::DateTimeOffset>);

// GetValue into `out`. False when the value has no literal (NULL written).
bool appendLiteral(std::string& out, const db::Value& v, db::ColumnType type) {
  using db::ColumnType;
  switch (v.index()) {
    case 0:  // NULL
      out += "NULL";
      return true;
    case 1:  // bit
      out += std::get<bool>(v) ? '1' : '0';
      return true;
    case 2: {  // integers
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(v));
      out.append(buf, r.ptr);
      return true;
    }
    case 3: {  // float, real
      double d = std::get<double>(v);
      if (!std::isfinite(d)) {
        out += "NULL";
        return false;
      }
      if (type == ColumnType::kReal) {
        appendFloat<float>(out, d);
      } else {
        appendFloat<double>(out, d);
      }
      return true;
    }
    case 4: {  // text
      const std::string& t = std::get<db::Text>(v).value;
      if (type == ColumnType::kBinary) {
        appendHex(out, t);
        return true;
      }
      if (type == ColumnType::kNationalText) out += 'N';
      appendQuoted(out, t);
      return true;
    }
    case 5: {  // bytes
      const std::string& b = std::get<db::Bytes>(v).value;
      if (type == ColumnType::kGuid) {
        appendQuoted(out, guidText(b));
      } else {
        appendHex(out, b);
      }
      return true;
    }
    case 6:  // decimal, numeric, money: exact text
      out += std::get<db::Decimal>(v).value;
      return true;
    case 7: {  // date
      out += '\'';
      if (isTimeColumn(type)) {
        out += "00:00:00";
      } else {
        appendDate(out, std::get<db::Date>(v));
        out += " 00:00:00";
      }
      out += '\'';
      return true;
    }
    case 8:  // time
      out += '\'';
      appendTime(out, std::get<db::Time>(v));
      out += '\'';
      return true;
    case 9: {  // date and time
      const db::DateTime& dt = std::get<db::DateTime>(v);
      out += '\'';
      if (!isTimeColumn(type)) {
        appendDate(out, dt.date);
        out += ' ';
      }
      appendTime(out, dt.time);
      out += '\'';
      return true;
    }
    case 10: {  // datetimeoffset
      const db::DateTimeOffset& o = std::get<db::DateTimeOffset>(v);
      out += '\'';
      if (isTimeColumn(type)) {
        appendTime(out, o.local.time);
      } else {
        appendDate(out, o.local.date);
        out += ' ';
        appendTime(out, o.local.time);
        out += ' ';
        appendOffset(out, o.offsetMinutes);
      }
      out += '\'';
      return true;
    }
  }
  out += "NULL";
  return false;
}

void appendValue(std::string& out, const db::Value& v, db::ColumnType type) {
  if (!appendLiteral(out, v, type)) diagnostic(kMsgNoLiteral + db::Describe(v));
}

// A changed key's literal from its text, as Change Tracking reports it. The
// key column's type decides where it tells more than the registry's key word:
// text keys are quoted (N for Unicode ones), binary keys hexadecimal, GUID
// and date/time keys quoted; numbers and unknown types follow the word
// ("string" quoted, anything else as it stands).
std::string keyLiteral(const std::string& text, const std::string& keyType, db::ColumnType col) {
  using db::ColumnType;
  std::string out;
  switch (col) {
    case ColumnType::kNationalText:
      out += 'N';
      appendQuoted(out, text);
      break;
    case ColumnType::kBinary:
      appendHex(out, text);
      break;
    case ColumnType::kGuid:
      appendQuoted(out, guidText(text));
      break;
    case ColumnType::kText:
    case ColumnType::kDate:
    case ColumnType::kTime:
    case ColumnType::kDateTime:
    case ColumnType::kDateTimeOffset:
      appendQuoted(out, text);
      break;
    default:
      if (keyType == "string") {
        appendQuoted(out, text);
      } else {
        out = text;
      }
  }
  return out;
}

// The type of the key column, from an empty select of it.
Result<db::ColumnType> keyColumnType(db::Database& db, const std::string& table, const std::string& keyCol) {
  auto [rows, err] = db.Query("select " + keyCol + " from " + table + " where 1 = 0");
  if (err) return {db::ColumnType::kUnknown, err};
  db::ColumnType type = rows->ColumnTypes().empty() ? db::ColumnType::kUnknown : rows->ColumnTypes().front();
  while (rows->Next()) {
  }
  if (Error e = rows->Err()) return {db::ColumnType::kUnknown, e};
  return {type, Error()};
}

// Writes the records of one select's rows. The statement heads are the same
// for every row; each row appends its literals to them.
class RowWriter {
 public:
  RowWriter(const basepb::UpdateTableMsg& msg, int64_t version, const std::vector<std::string>& columns,
            const std::vector<db::ColumnType>& types)
      : msg_(msg), version_(version), columns_(columns) {
    types_.assign(columns.size(), db::ColumnType::kUnknown);
    for (size_t i = 0; i < columns.size() && i < types.size(); ++i) types_[i] = types[i];
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == msg.keycolname()) {
        keyAt_ = i;
        break;
      }
    }
    updateHead_ = "update " + msg.tablename() + " set ";
    insertHead_ = "insert into " + msg.tablename() + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) insertHead_ += ',';
      insertHead_ += columns[i];
    }
    insertHead_ += ") values(";
    keyTail_ = " where " + msg.keycolname() + " = ";
  }

  void Write(const db::Row& row, basepb::BaseSqlMsg& out) {
    std::string* insert = out.mutable_insertsql();
    std::string* update = out.mutable_updatesql();
    insert->assign(insertHead_);
    update->assign(updateHead_);
    std::string* key = out.mutable_keyvalue();
    key->clear();
    for (size_t i = 0; i < columns_.size(); ++i) {
      literal_.clear();
      appendValue(literal_, i < row.size() ? row[i] : db::Value(), types_[i]);
      if (i) {
        *insert += ',';
        *update += ',';
      }
      *insert += literal_;
      *update += columns_[i];
      *update += '=';
      *update += literal_;
      if (i == keyAt_) *key = literal_;
    }
    *insert += ')';
    *update += keyTail_;
    *update += *key;
    out.clear_deletesql();
    out.set_tablename(msg_.tablename());
    out.set_keycolname(msg_.keycolname());
    out.set_keycoltype(msg_.keycoltype());
    out.set_maxverion(version_);
  }

 private:
  const basepb::UpdateTableMsg& msg_;
  int64_t version_;
  const std::vector<std::string>& columns_;
  std::vector<db::ColumnType> types_;
  size_t keyAt_ = 0;
  std::string insertHead_;
  std::string updateHead_;
  std::string keyTail_;
  std::string literal_;
};

basepb::BaseSqlMsg deleteRecord(const basepb::UpdateTableMsg& msg, const std::string& key, int64_t version) {
  basepb::BaseSqlMsg m;
  m.set_keyvalue(key);
  m.set_deletesql("delete from " + msg.tablename() + " where " + msg.keycolname() + " = " + key);
  m.set_tablename(msg.tablename());
  m.set_keycolname(msg.keycolname());
  m.set_keycoltype(msg.keycoltype());
  m.set_maxverion(version);
  return m;
}

// The records of one select, read to its end: the statement is closed
// when this returns, before any of its records goes anywhere. A sink that
// waits on the network must not do so while the select is open: SQL Server
// (under READ COMMITTED without row versioning) keeps the rows it is sending
// locked until the client has taken them, and the point-of-sale program's
// writes to them wait meanwhile.
struct SelectRead {
  std::vector<basepb::BaseSqlMsg> records;
  // With a key column asked for: per record, that column's value, and its
  // type.
  std::vector<db::Value> keys;
  db::ColumnType keyType = db::ColumnType::kUnknown;
  // Rows met, the unreadable ones too.
  size_t rows = 0;
};

// The position of the key column among the result's columns: its exact name
// first, else the same name in any case (SQL Server finds the column so),
// with brackets or quotes around the registry's name taken off.
size_t keyPosition(const std::vector<std::string>& columns, std::string key) {
  if (key.size() >= 2 && ((key.front() == '[' && key.back() == ']') || (key.front() == '"' && key.back() == '"'))) {
    key = key.substr(1, key.size() - 2);
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == key) return i;
  }
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string want = lower(key);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (lower(columns[i]) == want) return i;
  }
  return columns.size();
}

// Reads the select whole into `out`. The select's own error comes back as
// it is; an error while reading as kMsgReadingRows + its text. A row that
// cannot be read is skipped with its error on standard error.
Error readSelect(db::Database& db, const basepb::UpdateTableMsg& msg, const std::string& sql, int64_t version,
                 const db::Params& params, const std::string* keyCol, SelectRead& out) {
  auto [rows, err] = db.Query(sql, params);
  if (err) return err;
  const std::vector<std::string>& columns = rows->Columns();
  if (columns.empty()) return Error();
  size_t keyAt = columns.size();
  if (keyCol) {
    keyAt = keyPosition(columns, *keyCol);
    if (keyAt == columns.size()) return Error::New(kMsgNoKeyColumn + *keyCol);
    if (keyAt < rows->ColumnTypes().size()) out.keyType = rows->ColumnTypes()[keyAt];
  }
  RowWriter writer(msg, version, columns, rows->ColumnTypes());
  for (;;) {
    if (rows->Next()) {
      ++out.rows;
      const db::Row& row = rows->Current();
      writer.Write(row, out.records.emplace_back());
      if (keyCol) out.keys.push_back(keyAt < row.size() ? row[keyAt] : db::Value());
      continue;
    }
    Error e = rows->Err();
    if (e.IsBadRow()) {
      // One row that does not read costs that row only.
      ++out.rows;
      diagnostic(e.Text());
      continue;
    }
    if (e) return e.Wrap(kMsgReadingRows);
    return Error();
  }
}

Error sendAll(std::vector<basepb::BaseSqlMsg>& records, size_t count, const RecordSink& sink) {
  for (size_t i = 0; i < count; ++i) {
    if (Error e = sink(records[i])) return e;
  }
  return Error();
}

// A whole table in key order, kRowsPerPage rows a statement, each read to
// its end before its records go to the sink. Rows without a key value come
// first, as ORDER BY puts them, in a statement of their own. Then pages:
//
//   select top (N) * from T where K is not null order by K
//   select top (N) * from T where K >= <last key of the page before> order by K
//
// A full page's last key may have more rows past the page when the key
// column is not unique: the page's trailing rows of that key wait for the
// next page, which starts at it (>=) and so brings them all. A page that
// holds one key value only is that value's rows; they are read in one
// statement (K = <key>), and the next page starts past it (>). Key values
// are written by GetValue as the key column's type asks. Rows whose keys
// the database finds equal but whose values differ (case, trailing spaces)
// may travel twice; none is left out.
Error writeWholeTable(db::Database& db, const basepb::UpdateTableMsg& msg, int64_t version, const RecordSink& sink) {
  const std::string& key = msg.keycolname();
  const std::string where = "select * from " + msg.tablename() + " where " + key;
  const std::string page =
      "select top (" + std::to_string(kRowsPerPage) + ") * from " + msg.tablename() + " where " + key;
  const std::string order = " order by " + key;

  SelectRead unkeyed;
  if (Error e = readSelect(db, msg, where + " is null", version, {}, nullptr, unkeyed)) return e;
  if (Error e = sendAll(unkeyed.records, unkeyed.records.size(), sink)) return e;

  std::string from = " is not null";
  for (;;) {
    SelectRead r;
    if (Error e = readSelect(db, msg, page + from + order, version, {}, &key, r)) return e;
    if (r.rows < kRowsPerPage) return sendAll(r.records, r.records.size(), sink);
    if (r.records.empty()) return Error::New(kMsgUnreadablePage);
    const db::Value last = r.keys.back();
    const std::string literal = GetValue(last, r.keyType);
    size_t before = r.records.size();
    while (before > 0 && r.keys[before - 1] == last) --before;
    std::string next;
    if (before > 0) {
      if (Error e = sendAll(r.records, before, sink)) return e;
      next = " >= " + literal;
    } else {
      SelectRead same;
      if (Error e = readSelect(db, msg, where + " = " + literal, version, {}, nullptr, same)) return e;
      if (Error e = sendAll(same.records, same.records.size(), sink)) return e;
      next = " > " + literal;
    }
    // The database and the literal disagree on the key (it cannot be
    // compared, say): stop rather than read the same page for ever.
    if (next == from) return Error::New(kMsgPagingStuck + literal);
    from = std::move(next);
  }
}

}  // namespace

std::string QuotedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

std::string GetValue(const db::Value& v, db::ColumnType type) {
  std::string out;
  appendValue(out, v, type);
  return out;
}

Error WriteInsertUpdateSQL(db::Database& db, const basepb::UpdateTableMsg& msg, const std::string& selectSql,
                           int64_t version, const RecordSink& sink, const db::Params& params) {
  SelectRead read;
  if (Error e = readSelect(db, msg, selectSql, version, params, nullptr, read)) return e;
  return sendAll(read.records, read.records.size(), sink);
}

Error WriteDelInsUpdSQL(db::Database& db, const basepb::UpdateTableMsg& msg, const RecordSink& sink) {
  const std::string& table = msg.tablename();
  // The caller has just read the same value successfully; its error is not
  // looked at here.
  const int64_t version = GetTableChangesMaxVersion(db, table).value;

  // Errors of the sink pass through as they are; the others are this
  // table's.
  bool sinkFailed = false;
  RecordSink tracked = [&](basepb::BaseSqlMsg& m) {
    Error e = sink(m);
    if (e) sinkFailed = true;
    return e;
  };
  auto ownError = [&](const Error& e) { return !e || sinkFailed ? e : buildFailed(table, e); };

  if (msg.curverion() == -1) return ownError(writeWholeTable(db, msg, version, tracked));

  auto [changes, cerr] = GetChanges(db, table, msg.keycolname(), msg.curverion());
  if (cerr) return cerr.Wrap(kMsgReadingChanges);
  if (changes.empty()) return Error();

  auto [keyType, terr] = keyColumnType(db, table, msg.keycolname());
  if (terr) return buildFailed(table, terr);

  std::vector<std::string> keys;
  for (const AutoIDChangeVersion& c : changes) {
    std::string key = keyLiteral(c.AutoId, msg.keycoltype(), keyType);
    if (c.SYS_CHANGE_OPERATION == "D") {
      basepb::BaseSqlMsg m = deleteRecord(msg, key, version);
      if (Error e = sink(m)) return e;
    } else {
      keys.push_back(std::move(key));
    }
  }
  const std::string head = "select * from " + table + " where " + msg.keycolname() + " in (";
  for (size_t at = 0; at < keys.size(); at += kKeysPerSelect) {
    std::string sql = head;
    for (size_t i = at; i < keys.size() && i < at + kKeysPerSelect; ++i) {
      if (i > at) sql += ',';
      sql += keys[i];
    }
    sql += ')';
    if (Error e = WriteInsertUpdateSQL(db, msg, sql, version, tracked)) return ownError(e);
  }
  return Error();
}

Result<std::vector<basepb::BaseSqlMsg>> CreateInsertUpdateSQLList(db::Database& db, const basepb::UpdateTableMsg& msg,
                                                                  const std::string& selectSql, int64_t version,
                                                                  const db::Params& params) {
  std::vector<basepb::BaseSqlMsg> out;
  Error err = WriteInsertUpdateSQL(
      db, msg, selectSql, version,
      [&](basepb::BaseSqlMsg& m) {
        out.push_back(std::move(m));
        return Error();
      },
      params);
  if (err) return {{}, err};
  return {std::move(out), Error()};
}

Result<std::vector<basepb::BaseSqlMsg>> CreateDelInsUpdSQLList(db::Database& db, const basepb::UpdateTableMsg& msg) {
  std::vector<basepb::BaseSqlMsg> out;
  Error err = WriteDelInsUpdSQL(db, msg, [&](basepb::BaseSqlMsg& m) {
    out.push_back(std::move(m));
    return Error();
  });
  if (err) return {{}, err};
  return {std::move(out), Error()};
}

}  // namespace tenvo::model
