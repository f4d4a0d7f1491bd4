// What a result column holds, as far as writing its values back as T-SQL
// literals needs to know: the SQL type class of the column, beside its name.
// Values alone do not tell: a text value may belong to an nvarchar column
// (literal with N) or a varchar one, bytes to a binary column or a
// uniqueidentifier, a date-time to a time column.
#pragma once

#include <string_view>

namespace tenvo::db {

enum class ColumnType {
  kUnknown,         // sql_variant, user types the backend cannot name, ...
  kBit,             // bit
  kInteger,         // tinyint, smallint, int, bigint
  kReal,            // real (float(24)): 32-bit
  kFloat,           // float: 64-bit
  kDecimal,         // decimal, numeric, money, smallmoney
  kText,            // char, varchar, text: the database's code page
  kNationalText,    // nchar, nvarchar, ntext, xml: Unicode
  kBinary,          // binary, varbinary, image, timestamp (rowversion)
  kGuid,            // uniqueidentifier
  kDate,            // date
  kTime,            // time(n)
  kDateTime,        // datetime, datetime2(n), smalldatetime
  kDateTimeOffset,  // datetimeoffset(n)
};

// The class of a SQL Server type by its name as the catalog spells it
// ("nvarchar", "datetime2", "timestamp"; any case, without length or
// precision); kUnknown for any other name.
ColumnType ColumnTypeFromName(std::string_view sqlTypeName);

// "nvarchar"-style name of the class, for diagnostics and tests.
std::string_view ColumnTypeName(ColumnType t);

}  // namespace tenvo::db
