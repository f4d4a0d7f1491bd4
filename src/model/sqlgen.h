// Row-to-SQL: rows of the shop database become ready-to-run T-SQL records
// (BaseSqlMsg) for the sync server. A column value becomes a literal by its
// kind and its column's SQL type (GetValue); every row of a select gives an
// insert and an update statement; the changes Change Tracking reports give
// delete records first, then the rows of the changed keys.
//
// Generation reads in bounded statements, each read to its end and closed
// before its records go to the sink: a sink that waits on the network (a
// gRPC send held back by flow control) must not keep the shop's rows locked
// meanwhile, as SQL Server does for the rows of an open select that its
// client has not taken yet. A whole table goes kRowsPerPage rows a statement
// in key order, changed keys kKeysPerSelect at a time, so a table of any size
// needs the memory of one page. The list forms collect the same records, in
// the same order, for callers that want them all at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "syn_base_table/syn_base_table.pb.h"
#include "util/error.h"

namespace tenvo::model {

namespace basepb = ::syn::base::table;

// Changed keys go into the select of their rows this many at a time: SQL
// Server refuses a statement with tens of thousands of IN literals.
inline constexpr size_t kKeysPerSelect = 1000;

// A whole table is read this many rows a statement (a page), in key order.
inline constexpr size_t kRowsPerPage = 500;

// Receives each record in order. It may take the message's contents; an
// error it returns ends the generation and comes back unchanged.
using RecordSink = std::function<Error(basepb::BaseSqlMsg& record)>;

// The T-SQL literal of a value from a column of the given type:
//   NULL                      NULL
//   bit                       1 or 0
//   integers                  decimal digits
//   float, real               six decimals (12.500000) when that text reads
//                             back as the same value (for real: the same
//                             32-bit value), else the shortest fixed-point
//                             text that does; past SQL Server's 38 digits of a
//                             decimal constant, the shortest E-notation
//   decimal, money, ...       their exact text at the column's scale
//   char, varchar, text       'text' with quotes doubled
//   nchar, nvarchar, ntext,   N'text'
//   xml
//   binary types, timestamp   0x plus hexadecimal digits (0x when empty)
//   uniqueidentifier          its canonical text in quotes
//   date                      'YYYY-MM-DD 00:00:00'
//   time                      'hh:mm:ss' and the fraction's significant
//                             digits (up to 7): '08:15:00', '08:15:00.1234567'
//   datetime, datetime2,      'YYYY-MM-DD hh:mm:ss[.fraction]'
//   smalldatetime
//   datetimeoffset            the same with the offset: '... +08:00'
// With the type unknown the value's kind decides (text without N, bytes as
// hexadecimal). A value that has no literal (a float that is not finite)
// gives NULL and the plain line "default:  " and the value on standard error.
std::string GetValue(const db::Value& v, db::ColumnType type = db::ColumnType::kUnknown);

// A text as a string literal without N prefix: in single quotes, its own
// single quotes doubled ('O''Neil').
std::string QuotedText(std::string_view text);

// Runs the select, reads it to its end (its records are held meanwhile:
// keep it bounded) and then writes one record per row, in the order read:
// the insert and update statements of the whole row, the key literal, the
// table fields of msg and `version` as maxVerion. The key column is the one
// named exactly like msg's key column (same case), else the first column. A
// row that cannot be read is skipped with its error on standard error. The
// select's own error comes back as it is; an error while reading as
// "生成新增和修改语句出错" + its text. Values the select compares with are
// bound as params.
Error WriteInsertUpdateSQL(db::Database& db, const basepb::UpdateTableMsg& msg, const std::string& selectSql,
                           int64_t version, const RecordSink& sink, const db::Params& params = {});

// The records of everything that changed in the table after msg's watermark
// (curVerion), or of the whole table at the full-transfer mark (-1):
// delete records in change order, then insert-and-update records of the
// changed keys whose rows exist, selected kKeysPerSelect keys at a time. A
// whole table goes in key order (rows with a NULL key first), a page of
// kRowsPerPage rows a statement; rows of one key value are read together,
// so a key column that is not unique costs more than a page only where one
// value has more rows than a page (or for the rows without a key value).
// Key literals follow the key column's type as GetValue writes it (a
// "string" or "int" key word only decides for numeric and unknown types).
Error WriteDelInsUpdSQL(db::Database& db, const basepb::UpdateTableMsg& msg, const RecordSink& sink);

// The list forms: all records, or none and the error.
Result<std::vector<basepb::BaseSqlMsg>> CreateInsertUpdateSQLList(db::Database& db, const basepb::UpdateTableMsg& msg,
                                                                  const std::string& selectSql, int64_t version,
                                                                  const db::Params& params = {});
Result<std::vector<basepb::BaseSqlMsg>> CreateDelInsUpdSQLList(db::Database& db, const basepb::UpdateTableMsg& msg);

}  // namespace tenvo::model
