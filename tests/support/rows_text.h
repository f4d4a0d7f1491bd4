// Query results as short text for test expectations: "a|b|NULL" a row,
// rows joined with ";".
#pragma once

#include <string>
#include <vector>

#include "db/database.h"

namespace tenvo::testing {

inline std::string RowText(const db::Row& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + (db::IsNull(row[i]) ? "NULL" : db::AsText(row[i]));
  return out;
}

inline std::string RowsText(const std::vector<db::Row>& rows) {
  std::string out;
  for (const db::Row& row : rows) {
    if (!out.empty()) out += ";";
    out += RowText(row);
  }
  return out;
}

}  // namespace tenvo::testing
