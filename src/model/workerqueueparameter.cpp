/*
 * Counts a shop's parameter rows and looks up single values by parameter and shop id.
 */
#include "model/workerqueueparameter.h"

#include "model/changetracking.h"
#include "model/row_read.h"

namespace tenvo::model {

namespace {

constexpr const char* kNullShop = "NULL";

}  // namespace

Result<int64_t> SQLWorkerQueueParameter::GetCountByShop(const std::string& shopID) const {
  // In SQL "F_SHOPID = ?" never matches a NULL column, so the shop-independent rows need a
  // statement of their own.
  if (shopID == kNullShop) {
    return SelectOneIntCol(*Db, "select count(*) from T_WORKERQUEUEPARAMETER where F_SHOPID is null");
  }
  return SelectOneIntCol(*Db, "select count(*) from T_WORKERQUEUEPARAMETER where F_SHOPID = ?", {db::Str(shopID)});
}

// "NULL" has no special meaning here: it is compared as ordinary text, so shop-independent rows
// are not found.
Result<std::string> SQLWorkerQueueParameter::GetValueByIDShop(const std::string& id, const std::string& shopID) const {
  auto [table, err] = db::QueryAll(*Db, "select F_VALUE from T_WORKERQUEUEPARAMETER where F_ID = ? and F_SHOPID = ?",
                                   {db::Str(id), db::Str(shopID)});
  if (err) return {"", err};
  if (table.rows.empty()) return {"", Error::NotFound("店内参数中没有此项：" + id + "，店号：" + shopID)};
  return {textOf(table.rows[0][0]), Error()};
}

}  // namespace tenvo::model
