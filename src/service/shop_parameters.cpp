/*
 * Compares two local row counts to decide whether the sync server must set up a shop's parameters,
 * and separately reports single system values to that server. Each function makes at most one call
 * on the caller's client and keeps nothing between runs, so a shortage that persists is found
 * again at the next check.
 */
#include "service/shop_parameters.h"

#include "log/logger.h"
#include "model/workerqueueparameter.h"
#include "rpc/conn.h"
#include "rpc/status.h"

namespace tenvo::service {

namespace {

using log::Logger;
namespace basepb = ::syn::base::table;

constexpr const char* kMsgCountShopFailed = "检测是否需要初始化店内参数取当前店总数出错：";
constexpr const char* kMsgCountSetFailed = "检测是否需要初始化店内参数取店为空总数出错：";
constexpr const char* kMsgInitFailed = "初始化店内参数出错";
constexpr const char* kMsgInitDone = "初始化店内参数成功";
constexpr const char* kMsgSystemFailed = "设置系统参数出错";
constexpr const char* kMsgSystemDone = "设置系统参数成功";

// GetCountByShop's name for the shop-independent rows.
constexpr const char* kNoShop = "NULL";

}  // namespace

void CheckWorkerPara(db::Database& db, const std::string& shopID, rpc::SynBaseTableServiceClient& client) {
  model::SQLWorkerQueueParameter params(&db);
  auto [mine, merr] = params.GetCountByShop(shopID);
  if (merr) {
    Logger.error(kMsgCountShopFailed + merr.Text());
    return;
  }
  auto [common, cerr] = params.GetCountByShop(kNoShop);
  if (cerr) {
    Logger.error(kMsgCountSetFailed + cerr.Text());
    return;
  }
  // Only the numbers are compared, not which parameters exist: 12 rows against 12 ask for nothing,
  // 11 against 12 send the request.
  if (mine >= common) return;
  basepb::ShopMsg request;
  request.set_shopid(shopID);
  auto [reply, err] = client.InitWorkerPara(rpc::NewCallContext(), request);
  if (err) {
    Logger.error(kMsgInitFailed + err.Text());
    return;
  }
  // Any other reply leaves no log line.
  if (rpc::IsOK(reply)) Logger.info(kMsgInitDone);
}

Error UpdateSystemTableToServer(const std::string& id, const std::string& value,
                                rpc::SynBaseTableServiceClient& client) {
  basepb::SystemMsg request;
  request.set_id(id);
  request.set_value(value);
  auto [reply, err] = client.UpdateSystemTableToServer(rpc::NewCallContext(), request);
  if (err) {
    Logger.error(kMsgSystemFailed + err.Text());
    return err;
  }
  // The reply decides only whether success is logged; the caller gets an empty Error either way.
  if (rpc::IsOK(reply)) Logger.info(kMsgSystemDone);
  return Error();
}

}  // namespace tenvo::service
