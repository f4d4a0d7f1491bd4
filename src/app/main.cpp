// tenvo-sync: keeps the shop's SQL Server database in step with the central
// sync server. Start-up runs once, in a fixed order, on this thread; the local
// HTTP service then holds the thread for the life of the process.
#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.h"
#include <fmt/printf.h>

#include "app/http_service.h"
#include "app/startup.h"
#include "db/config.h"
#include "lib/version.h"
#include "log/logfile.h"
#include "log/logger.h"
#include "model/checkout.h"
#include "rpc/conn.h"
#include "util/identity.h"

using namespace tenvo;
using log::Logger;

namespace {

constexpr const char* kMsgVersion = "==========客户端版本号：";
constexpr const char* kMsgAlreadyRunning = "程序已经在本机运行，请勿重复运行！";
constexpr const char* kMsgBadListenAddress = "config.json中的HTTP监听地址(SyncConfig.HTTPPort)无效：";
constexpr const char* kMsgNoDatabase = "连接不到本地数据库服务器: ";
constexpr const char* kMsgIdentity = "==========租户：%s  店号：%s=======";

}  // namespace

int main(int argc, char** argv) {
  app::Flags flags = app::ParseFlags(argc > 0 ? argv[0] : "tenvo-sync",
                                     std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (flags.exitCode >= 0) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.exitCode;
  }
  util::isDebug = flags.debug;
  log::InitLogger(util::isDebug);

  Logger.info(std::string(kMsgVersion) + lib::Version);
  if (Error err = db::InitDB("./config.json", "../System.ini")) Logger.fatal(kMsgNoDatabase + err.Text());
  log::ClearLogsBeforeDay();
  app::checkConfig(*db::Db);
  Logger.info(fmt::sprintf(kMsgIdentity, util::CurTenantCode, util::CurShopID));
  rpc::InitRPC();  // ends the process itself when the connection cannot be made
  // Old uploaded bills go once the first sync passes have run; the outcome
  // is not logged.
  model::ClearLocalCheckOut(*db::Db, util::CurShopID);

  app::HttpService http;
  http.RegisterRoutes();
  app::ListenError failed = http.ListenAndServe(db::Config.SyncConfig.HTTPPort);
  Logger.fatal((failed.badAddress ? kMsgBadListenAddress : kMsgAlreadyRunning) + failed.err.Text());
}
