/*
 * Maps SQL Server type names to the coarse classes that decide how a value is written back as a
 * literal, and maps a class back to one representative name. The two directions are not inverse:
 * "money" becomes kDecimal, which reads back as "decimal", though a returned name leads to the
 * same class again. No call changes any state, so calls need no order.
 */
#include "db/column_type.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tenvo::db {

ColumnType ColumnTypeFromName(std::string_view sqlTypeName) {
  std::string n(sqlTypeName);
  // The unsigned char parameter matters: std::tolower is undefined for a negative char, which a
  // byte above 127 can be.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Entry {
    const char* name;
    ColumnType type;
  };
  static const Entry kTable[] = {
      {"bit", ColumnType::kBit},
      {"tinyint", ColumnType::kInteger},
      {"smallint", ColumnType::kInteger},
      {"int", ColumnType::kInteger},
      {"bigint", ColumnType::kInteger},
      {"real", ColumnType::kReal},
      {"float", ColumnType::kFloat},
      {"decimal", ColumnType::kDecimal},
      {"numeric", ColumnType::kDecimal},
      {"money", ColumnType::kDecimal},
      {"smallmoney", ColumnType::kDecimal},
      {"char", ColumnType::kText},
      {"varchar", ColumnType::kText},
      {"text", ColumnType::kText},
      {"nchar", ColumnType::kNationalText},
      {"nvarchar", ColumnType::kNationalText},
      {"ntext", ColumnType::kNationalText},
      {"xml", ColumnType::kNationalText},
      {"sysname", ColumnType::kNationalText},
      {"binary", ColumnType::kBinary},
      {"varbinary", ColumnType::kBinary},
      {"image", ColumnType::kBinary},
      {"timestamp", ColumnType::kBinary},
      {"rowversion", ColumnType::kBinary},
      {"uniqueidentifier", ColumnType::kGuid},
      {"date", ColumnType::kDate},
      {"time", ColumnType::kTime},
      {"datetime", ColumnType::kDateTime},
      {"datetime2", ColumnType::kDateTime},
      {"smalldatetime", ColumnType::kDateTime},
      {"datetimeoffset", ColumnType::kDateTimeOffset},
  };
  // The whole name must match, so "nvarchar(50)" finds nothing and ends as kUnknown.
  for (const Entry& e : kTable) {
    if (n == e.name) return e.type;
  }
  return ColumnType::kUnknown;
}

std::string_view ColumnTypeName(ColumnType t) {
  // No default label, so a compiler can warn when a new enumerator has no case; the return below
  // serves values outside the enumeration.
  switch (t) {
    case ColumnType::kUnknown: return "unknown";
    case ColumnType::kBit: return "bit";
    case ColumnType::kInteger: return "int";
    case ColumnType::kReal: return "real";
    case ColumnType::kFloat: return "float";
    case ColumnType::kDecimal: return "decimal";
    case ColumnType::kText: return "varchar";
    case ColumnType::kNationalText: return "nvarchar";
    case ColumnType::kBinary: return "varbinary";
    case ColumnType::kGuid: return "uniqueidentifier";
    case ColumnType::kDate: return "date";
    case ColumnType::kTime: return "time";
    case ColumnType::kDateTime: return "datetime2";
    case ColumnType::kDateTimeOffset: return "datetimeoffset";
  }
  return "unknown";
}

}  // namespace tenvo::db
