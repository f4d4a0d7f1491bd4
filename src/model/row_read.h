// Reading typed members out of a row: the model records hold text and numbers,
// whatever exact kind the driver reports for the column. NULL reads as empty
// text or 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace tenvo::model {

std::string textOf(const db::Value& v);
// Integers, bools, and text or decimals that hold a whole number. nullopt for
// NULL and for anything else.
std::optional<int64_t> intOf(const db::Value& v);
// Any number, and text or decimals that hold one. nullopt for NULL and for
// anything else.
std::optional<double> floatOf(const db::Value& v);

// A date-time as RFC 3339 text: 2019-03-05T14:30:00.12Z. The stored clock
// reading is written with the zone Z (a datetimeoffset with its own offset);
// the fraction of a second only when it is not zero, without trailing zeros.
// A date alone is that day at midnight; NULL is the zero time,
// 0001-01-01T00:00:00Z. Other kinds are read as text.
std::string rfc3339Of(const db::Value& v);

// The columns of a result by name, found without regard to case, for records
// read from "select *".
class ColumnMap {
 public:
  explicit ColumnMap(const std::vector<std::string>& columns) : columns_(columns) {}
  // The value of the named column in the row; NULL when there is no such column.
  const db::Value& at(const db::Row& row, std::string_view name) const;

 private:
  std::vector<std::string> columns_;
};

}  // namespace tenvo::model
