// T_SYSTEM: named system values, one row per name ("TenantID", "ShopID",
// "Version", ...).
#pragma once

#include <cstdint>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

struct System {
  System() = default;
  explicit System(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;

  std::string ID;       // F_ID
  std::string Value;    // F_VALUE
  std::string Remark;   // F_REMARK
  std::string Type;     // F_TYPE
  std::string Version;  // F_VERSION
  db::Value AddDate;    // F_ADDDATE, may be NULL

  static constexpr const char* TableName = "T_SYSTEM";

  // F_VALUE of the row; a missing row is a not-found error and empty text.
  Result<std::string> GetValueByID(const std::string& id) const;
  // Sets F_VALUE of the row; the number of rows changed, 0 when it fails.
  int64_t UpdateValue(const std::string& id, const std::string& value) const;
};

// T_DISPOSE: dated scheduling records, trimmed by the upload job.
struct SQLDispose {
  SQLDispose() = default;
  explicit SQLDispose(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;

  std::string ID;  // F_ID

  static constexpr const char* TableName = "T_DISPOSE";

  // Removes the records dated more than 60 days before the server's current
  // time; the number removed, 0 when it fails.
  int64_t ClearHistory() const;
};

}  // namespace tenvo::model
