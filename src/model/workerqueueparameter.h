// T_WORKERQUEUEPARAMETER, the shop parameters (店内参数): rows with F_SHOPID
// NULL are the shop-independent set, every shop has its own rows under its
// shop id. Counted to decide whether the server must set up a shop's set, and
// read one value at a time ("InputDeleteCheckOutDays").
#pragma once

#include <cstdint>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

struct SQLWorkerQueueParameter {
  SQLWorkerQueueParameter() = default;
  explicit SQLWorkerQueueParameter(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;  // not a column

  std::string Key;      // F_KEY, primary key
  std::string ID;       // F_ID, the parameter's name
  std::string Value;    // F_VALUE
  std::string ShopID;   // F_SHOPID; NULL for the shop-independent set
  std::string Remark;   // F_REMARK
  std::string IsHide;   // F_ISHIDE
  std::string Type;     // F_TYPE
  std::string Version;  // F_VERSION
  db::Value AddDate;    // F_ADDDATE, may be NULL

  static constexpr const char* TableName = "T_WORKERQUEUEPARAMETER";

  // The number of the shop's rows; the shop id "NULL" (exactly so) counts
  // the shop-independent rows instead.
  Result<int64_t> GetCountByShop(const std::string& shopID) const;
  // F_VALUE of the parameter of the shop; a missing row is a not-found error.
  Result<std::string> GetValueByIDShop(const std::string& id, const std::string& shopID) const;
};

}  // namespace tenvo::model
