#include "app/startup.h"

#include <filesystem>
#include <string>

#include "fileserver/self_update.h"
#include "lib/version.h"
#include "log/logger.h"
#include "migrate/background.h"
#include "model/synbasetable.h"
#include "model/system.h"
#include "service/download_spool.h"
#include "util/files.h"
#include "util/identity.h"
#include "util/value_text.h"

namespace tenvo::app {

using log::Logger;

namespace {

constexpr const char* kMsgNoTenant = "取不到数据库中租户号信息！";
constexpr const char* kMsgNoShopID =
    "店号为空：请在config.json的Identity中设置ShopID，或在T_SYSTEM中添加ShopID行";
constexpr const char* kMsgKeyColCheck = "更新同步表主键信息出错！";
constexpr const char* kMsgSpoolRemoved = "删除上次未完成下载的暂存文件：";
constexpr const char* kMsgSpoolsNotRemoved = "删除上次未完成下载的暂存文件出错：";

// Downloads a stopped process left unfinished applied nothing (their tables
// come again); their spool files go.
void removeLeftSpools() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  auto [removed, err] = service::RemoveLeftSpools(ec ? std::filesystem::path(".") : cwd);
  for (const std::string& name : removed) Logger.info(kMsgSpoolRemoved + name);
  if (err) Logger.error(kMsgSpoolsNotRemoved + err.Text());
}

}  // namespace

int64_t tenantIdOf(const std::string& text) { return util::ParseInt64(text).value_or(0); }

void checkConfig(db::Database& db, const util::IdentityConfig& configured, util::Identity& identity) {
  model::System system{&db};
  auto [tenantText, err] = system.GetValueByID("TenantID");
  if (err) Logger.fatal(kMsgNoTenant);
  const int64_t tenantId = tenantIdOf(tenantText);

  // The identity: what config.json says, else what the shop database knows.
  identity.TenantCode = configured.TenantCode.empty() ? std::to_string(tenantId) : configured.TenantCode;
  identity.ShopID = configured.ShopID;
  if (identity.ShopID.empty()) {
    auto [shop, serr] = system.GetValueByID("ShopID");
    if (!serr) identity.ShopID = shop;
  }
  if (identity.ShopID.empty()) Logger.error(kMsgNoShopID);
  identity.ServerVer = configured.ServerVer;

  // A folder that cannot be made shows when a package is downloaded into
  // it: each download makes its folder again and logs what fails.
  (void)util::InitFileServer("/file");
  removeLeftSpools();

  model::SynBaseTable registry{&db};
  if (Error kerr = registry.CheckSynBaseTableKeyCol()) Logger.error(kMsgKeyColCheck + kerr.Text());
}

void StartPublishedReleaseUpdate(db::Database& db, const util::ServiceOptions& options) {
  const std::string& release = options.Identity.ServerVer;
  if (!release.empty() && release != lib::Version) {
    migrate::StartBackground([&db, options] { fileserver::DoUpdateMyself(db, options); });
  }
}

}  // namespace tenvo::app
