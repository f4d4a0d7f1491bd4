// T_AUTOID, the shop's auto-number counters. A counter is identified by F_ID
// with F_SHOPID; only rows whose F_REMARK is exactly 同步 are reconciled with
// the sync server, which answers with the values to keep.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

struct SQLAutoID {
  SQLAutoID() = default;
  explicit SQLAutoID(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;  // not a column

  std::string Id;          // F_ID, the counter's id
  int32_t AutoIdType = 0;  // F_TYPE
  int32_t Value = 0;       // F_VALUE, the counter's current value
  std::string Format;      // F_FORMAT
  std::string Remark;      // F_REMARK; 同步 marks the counters that are reconciled
  std::string ShopId;      // F_SHOPID

  static constexpr const char* TableName = "T_AUTOID";

  // The shop's counters marked 同步, in the database's order.
  Result<std::vector<SQLAutoID>> GetNeedSyncByShop(const std::string& shopID) const;
  // Writes counters the server sent: the value of the row with the same id
  // and shop where the server's is higher (a counter never goes back), or,
  // when there is no such row, a new row with all six columns. A
  // counter that cannot be inserted is reported on standard error and the
  // others are still saved; only a model without database handle fails.
  Error SaveList(const std::vector<SQLAutoID>& counters) const;

  bool operator==(const SQLAutoID& o) const {
    return Id == o.Id && AutoIdType == o.AutoIdType && Value == o.Value && Format == o.Format && Remark == o.Remark &&
           ShopId == o.ShopId;
  }
};

// The record as a JSON object under its field names, and back: CopyData
// between counters and their wire messages.
void to_json(nlohmann::json& j, const SQLAutoID& r);
void AssignFields(const nlohmann::json& obj, SQLAutoID& r);

}  // namespace tenvo::model
