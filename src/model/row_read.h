// Reading typed members out of a row: the model records hold text and integers,
// whatever exact kind the driver reports for the column. NULL reads as empty
// text or 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/value.h"

namespace tenvo::model {

std::string textOf(const db::Value& v);
// Integers, bools, and text or decimals that hold a whole number. nullopt for
// NULL and for anything else.
std::optional<int64_t> intOf(const db::Value& v);

}  // namespace tenvo::model
