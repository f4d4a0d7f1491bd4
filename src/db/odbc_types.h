// How SQL Server column types travel through ODBC into db::Value and back:
// which C type each column is fetched as, how the fetched bytes become a
// value, and how a statement parameter is bound. Pure functions over ODBC's
// type codes and buffers, so the whole table is testable without a server.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "db/column_type.h"
#include "db/value.h"
#include "util/error.h"

namespace tenvo::db::odbc {

// SQL Server's own type codes; the Microsoft driver's header defines them,
// unixODBC's does not.
inline constexpr SQLSMALLINT kSqlSsVariant = -150;
inline constexpr SQLSMALLINT kSqlSsXml = -152;
inline constexpr SQLSMALLINT kSqlSsTime2 = -154;
inline constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;

// The C layouts both drivers deliver for time and datetimeoffset columns
// fetched as SQL_C_BINARY (FreeTDS knows no SQL_C_SS_* C types).
struct SsTime2 {
  SQLUSMALLINT hour, minute, second;
  SQLUINTEGER fraction;  // nanoseconds
};
struct SsTimestampOffset {
  SQLSMALLINT year;
  SQLUSMALLINT month, day, hour, minute, second;
  SQLUINTEGER fraction;  // nanoseconds
  SQLSMALLINT timezoneHour, timezoneMinute;  // same sign
};
static_assert(sizeof(SsTime2) == 12 && offsetof(SsTime2, fraction) == 8);
static_assert(sizeof(SsTimestampOffset) == 20 && offsetof(SsTimestampOffset, fraction) == 12);

// A result column as SQLDescribeCol reports it.
struct ColumnDesc {
  std::string name;  // UTF-8
  SQLSMALLINT sqlType = SQL_UNKNOWN_TYPE;
  SQLULEN size = 0;
  SQLSMALLINT decimalDigits = 0;  // scale of decimals, fraction digits of times
};

enum class ColumnKind { kBool, kInt, kDouble, kDecimal, kText, kBytes, kDate, kTime, kDateTime, kDateTimeOffset };

// How a column is read: the C type asked of SQLGetData, and whether the value
// can be longer than one buffer (then SQLGetData is called until it is done).
struct FetchPlan {
  ColumnKind kind;
  SQLSMALLINT cType;
  bool variableLength;
  size_t fixedSize;  // bytes of a fixed-length value
};

// bit → bool; tinyint..bigint → int64; real, float → double; decimal, numeric,
// money → Decimal (fetched as text); char/varchar/text, their n-forms and xml
// → Text (fetched as UTF-16); date, time, datetime* → Date/Time/DateTime;
// datetimeoffset → DateTimeOffset; binary types, timestamp, uniqueidentifier
// → Bytes. Types not named here (sql_variant, ...) are read as text.
FetchPlan PlanFor(SQLSMALLINT sqlType);

// The type class of a column from its SQL type code: the W-forms and xml are
// national text, the plain char types code-page text, SQL_GUID a
// uniqueidentifier, the binary codes (timestamp included) binary,
// SQL_SS_TIME2 time, SQL_SS_TIMESTAMPOFFSET datetimeoffset; real is told
// from float by its own code. Codes not named here are kUnknown.
ColumnType ColumnTypeFor(SQLSMALLINT sqlType);

// Whether a failed SQLGetData with these SQLSTATEs concerns the value only
// (a data exception, class 22, or 07006 restricted data type): the row is
// skipped and the result stays open. Anything else (the link, the driver's
// state) ends the result.
bool IsValueError(std::string_view sqlstate);

// The value of a column from the bytes SQLGetData delivered in plan.cType
// (without terminator). Fractions of seconds are rounded to the column's
// digits; a column described without any keeps what the driver delivered.
// Fails when a fixed-size value has the wrong size.
Result<Value> DecodeColumn(const ColumnDesc& col, const FetchPlan& plan, std::string_view data);

// Decimal text with exactly `scale` decimals: drivers differ in the form they
// give ("12.50" for money with FreeTDS, ".5" from Microsoft's), the value's
// kind promises the column's scale. Extra decimals that are not zero are kept.
std::string NormalizeDecimal(std::string_view text, int scale);

// SQL_C_WCHAR is UTF-16 on unixODBC and on Windows. Unpaired surrogates
// become U+FFFD; invalid UTF-8 bytes likewise.
std::string Utf16ToUtf8(std::u16string_view in);
std::u16string Utf8ToUtf16(std::string_view in);

// Rounds a fraction of a second given in nanoseconds to the column's number of
// fraction digits (0..9). FreeTDS widens datetime's 1/300 s ticks to 100 ns
// units (.1233333); the column holds .123.
int32_t RoundFraction(uint32_t nanos, int digits);

// One SQLGetData call into buf (capacity bytes); stores the length or
// indicator and returns the driver's return code.
using GetDataFn = std::function<SQLRETURN(void* buf, SQLLEN capacity, SQLLEN* indicator)>;

struct Fetched {
  SQLRETURN rc = SQL_SUCCESS;  // SQL_ERROR (diagnostics on the statement) or success
  bool null = false;
  std::string bytes;
};

// Reads a value whole with as many SQLGetData calls as it takes. The driver
// terminates character data in each part (terminatorSize bytes: 1 for
// SQL_C_CHAR, 2 for SQL_C_WCHAR, 0 for binary) and may not know the total
// (SQL_NO_TOTAL).
Fetched ReadAll(const GetDataFn& getData, size_t terminatorSize, size_t chunkSize = 16384);

// The arguments of SQLBindParameter for one statement parameter, with the
// buffer the value lives in. Bind it where it stays put until the statement
// has run: the driver keeps pointers into it.
struct ParamBinding {
  SQLSMALLINT cType = SQL_C_WCHAR;
  SQLSMALLINT sqlType = SQL_WVARCHAR;
  SQLULEN columnSize = 1;
  SQLSMALLINT decimalDigits = 0;
  std::string buffer;  // the value in cType's layout
  SQLLEN indicator = 0;  // byte length, or SQL_NULL_DATA

  // Where the value starts, never null (FreeTDS refuses a null pointer even
  // for an empty value); stable as long as the binding is not moved.
  SQLPOINTER data() { return buffer.data(); }
  SQLLEN bufferLength() const { return static_cast<SQLLEN>(buffer.size()); }
};

// text → nvarchar (ntext past 4000 characters, which FreeTDS sends as
// nvarchar(max)); int64 → bigint; double → float; bool → bit; Decimal →
// decimal(p,s) from its digits (text when it does not fit 38 digits); date
// and datetime → datetime2 (SQL_C_TYPE_TIMESTAMP); time and datetimeoffset →
// nvarchar text the server converts (no driver here binds them natively);
// bytes → varbinary (varbinary(max) past 8000); null → a null nvarchar(1).
ParamBinding BindingFor(const Value& v);

// Text forms used for the parameters bound as characters.
std::string TimeText(const Time& t);                      // "14:30:00.1234567"
std::string DateTimeOffsetText(const DateTimeOffset& v);  // "2019-03-05 14:30:00.1234567 +08:00"

}  // namespace tenvo::db::odbc
