// tenvo-sync: keeps the shop's SQL Server database in step with the central
// sync server. Start-up runs once, in a fixed order, on this thread; the local
// HTTP service then holds the thread for the life of the process.
#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/http_service.h"
#include "db/config.h"
#include "lib/version.h"
#include "log/logfile.h"
#include "log/logger.h"
#include "util/files.h"
#include "util/identity.h"

using namespace tenvo;
using log::Logger;

namespace {

constexpr const char* kMsgVersion = "==========客户端版本号：";
constexpr const char* kMsgAlreadyRunning = "程序已经在本机运行，请勿重复运行！";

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
  db::LoadConfig("./config.json", "../System.ini");
  log::ClearLogsBeforeDay();
  util::InitFileServer("/file");

  app::HttpService http;
  http.RegisterRoutes();
  Error err = http.ListenAndServe(db::Config.SyncConfig.HTTPPort);
  Logger.fatal(kMsgAlreadyRunning + err.Text());
}
