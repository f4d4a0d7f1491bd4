// tenvo-sync: keeps the shop's SQL Server database in step with the central
// sync server. Start-up runs once, in a fixed order, on this thread; the local
// HTTP service then holds the thread until a stop is requested (SIGINT,
// SIGTERM), which ends the process cleanly with status 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/printf.h>

#include "app/flags.h"

#include "app/http_service.h"
#include "app/startup.h"
#include "db/config.h"
#include "fileserver/self_update.h"
#include "lib/version.h"
#include "log/logfile.h"
#include "log/logger.h"
#include "migrate/initialization.h"
#include "migrate/migrate_run.h"
#include "migrate/update_check.h"
#include "model/checkout.h"
#include "platform/platform.h"
#include "rpc/conn.h"
#include "sched/taskcorn.h"
#include "sched/tasks.h"
#include "util/alert.h"
#include "util/identity.h"

using namespace tenvo;
using log::Logger;

namespace {

constexpr const char* kMsgVersion = "==========客户端版本号：";
constexpr const char* kMsgAlreadyRunning = "程序已经在本机运行，请勿重复运行！";
constexpr const char* kMsgBadListenAddress = "config.json中的HTTP监听地址(SyncConfig.HTTPPort)无效：";
constexpr const char* kMsgNoDatabase = "连接不到本地数据库服务器: ";
constexpr const char* kMsgIdentity = "==========租户：%s  店号：%s=======";
constexpr const char* kMsgStopping = "收到停止请求，服务停止中：";
constexpr const char* kMsgAbandoned = "服务停止：仍有未完成的同步任务，已在语句之间放弃，未提交的事务由数据库回滚；任务数：";
constexpr const char* kMsgStopped = "服务已停止";
constexpr const char* kMsgWaitingForUpgrade = "升级脚本正在执行，等它执行完当前脚本后再停止";
constexpr const char* kMsgUpgradeAbandoned = "升级脚本在停止期限内没有执行完，放弃；下次升级请求时从未完成的脚本继续";
constexpr const char* kMsgStartingRelease = "启动新版本程序：";
constexpr const char* kMsgReleaseNotStarted = "新版本程序未能启动，请手动启动同步程序：";
constexpr const char* kMsgWaitingForAddress = "等待上一个进程释放HTTP监听地址：";
constexpr const char* kStopForUpdate = "自动更新";

// The new executable, started by the process it replaces, finds this in its
// environment (the old process's id): the listening address may still be
// held by that process for a moment, so it waits for it instead of stopping
// as a second copy.
constexpr const char* kReplacesEnv = "TENVO_SYNC_REPLACES";
constexpr std::chrono::seconds kAddressWait{60};

// How long a stop waits for the job runs in progress to end by themselves,
// and then, once no new statement may start, for them to leave.
constexpr std::chrono::seconds kStopGrace{20};
constexpr std::chrono::seconds kAbandonGrace{5};
// A script of a schema upgrade is never cut off by an ordinary stop: the run
// ends after it. This bounds how long a stop waits for that script.
constexpr std::chrono::minutes kUpgradeScriptGrace{10};

// Ends the process for a stop request: no new job runs, the HTTP service
// closed, the runs in progress finished or abandoned between statements.
// A stop during start-up abandons the step in progress the same way.
std::atomic<app::HttpService*> serving{nullptr};
std::atomic<sched::Scheduler*> scheduler{nullptr};

// Set when a self-update has swapped the executable: the stop then starts it.
std::atomic<bool> restartAfterStop{false};
std::vector<std::string> commandLine;

void startNewRelease() {
  const std::filesystem::path program = platform::ExecutablePath();
  Logger.info(kMsgStartingRelease + platform::PathToUtf8(program));
  std::error_code ec;
  const std::filesystem::path workDir = std::filesystem::current_path(ec);
  const std::string err = platform::StartDetached(program, commandLine,
                                                  {{kReplacesEnv, std::to_string(platform::CurrentProcessId())}}, workDir);
  if (!err.empty()) Logger.error(kMsgReleaseNotStarted + err);
}

[[noreturn]] void stopService(const std::string& why) {
  Logger.info(kMsgStopping + why);
  // An upgrade run ends after its current script; no new one starts.
  migrate::StopRuns();
  if (app::HttpService* http = serving.load()) http->Stop();
  if (migrate::RunInProgress()) {
    Logger.info(kMsgWaitingForUpgrade);
    if (!migrate::WaitRunsEnded(kUpgradeScriptGrace)) Logger.error(kMsgUpgradeAbandoned);
  }
  sched::Scheduler* corn = scheduler.load();
  int left = corn ? corn->Stop(kStopGrace) : 0;
  if (!corn) {
    // Start-up itself is under way: its statements end here.
    db::StopStatements();
  } else if (left > 0) {
    db::StopStatements();
    left = corn->Stop(kAbandonGrace);
    if (left > 0) Logger.info(kMsgAbandoned + std::to_string(left));
  }
  // Alerts on their way get the time they are allowed at an ordinary exit.
  for (int i = 0; i < 20 && util::AlertsInFlight() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (restartAfterStop) startNewRelease();
  Logger.info(kMsgStopped);
  std::fflush(stdout);
  std::fflush(stderr);
  // The pool, the RPC connection and threads of abandoned runs go with the
  // process; the server rolls back whatever their connections left open.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  app::Flags flags = app::ParseFlags(argc > 0 ? argv[0] : "tenvo-sync",
                                     std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (flags.exitCode >= 0) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.exitCode;
  }
  // What the service runs with, completed step by step below on this thread
  // and read-only once the jobs start; it lives as long as the process.
  static util::ServiceOptions options;
  options.Debug = flags.debug;
  commandLine.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Before any thread exists, so that a stop request reaches only the thread
  // that waits for it.
  platform::BlockStopSignals();
  log::InitLogger(options.Debug);
  std::thread([] { stopService(platform::WaitForStopRequest()); }).detach();

  Logger.info(std::string(kMsgVersion) + lib::Version);
  util::IdentityConfig configured;
  if (Error err = db::InitDB("./config.json", "../System.ini", options.Settings, configured)) {
    Logger.fatal(kMsgNoDatabase + err.Text());
  }
  migrate::CheckMigrateAllowedAddresses(options.Settings.MigrateAllowedAddresses);
  // The listening address is taken as soon as config.json is read: a second
  // copy stops here, before its start-up passes could run against the shop
  // database beside the first. Requests wait in the queue until start-up is
  // over and the routes serve.
  app::HttpService http;
  const char* replaces = std::getenv(kReplacesEnv);
  const auto addressDeadline = std::chrono::steady_clock::now() + kAddressWait;
  for (bool said = false;; said = true) {
    app::ListenError failed = http.Listen(db::Config.SyncConfig.HTTPPort);
    if (!failed) break;
    if (failed.badAddress || !replaces || std::chrono::steady_clock::now() >= addressDeadline) {
      Logger.fatal((failed.badAddress ? kMsgBadListenAddress : kMsgAlreadyRunning) + failed.err.Text());
    }
    if (!said) Logger.info(kMsgWaitingForAddress + db::Config.SyncConfig.HTTPPort, {{"上一个进程", replaces}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  log::ClearLogsBeforeDay();
  app::checkConfig(*db::Db, configured, options.Identity);
  Logger.info(fmt::sprintf(kMsgIdentity, options.Identity.TenantCode, options.Identity.ShopID));
  migrate::Initialization(*db::Db);  // ends the process when the records or folders cannot be set up
  (void)rpc::InitRPC(options);  // ends the process itself when the connection cannot be made

  sched::TaskCorn = std::make_unique<sched::Scheduler>(sched::ProcessClock());
  sched::SyncLogFirstRunAndAddTask(options);  // ends the process when the greeting fails
  // After the greeting, which names the client for the update's alerts.
  fileserver::SetRestartAfterUpdate([](const std::string&) {
    restartAfterStop = true;
    platform::RequestStop(kStopForUpdate);
  });
  app::StartPublishedReleaseUpdate(*db::Db, options);
  sched::BaseTableFirstRunAndAddTask(options);
  // Old uploaded bills go once the first sync passes have run; the outcome
  // is not logged.
  (void)model::ClearLocalCheckOut(*db::Db, options.Identity.ShopID);
  sched::UpdateFirstCheckAndAddTask(options);
  scheduler.store(sched::TaskCorn.get());
  sched::TaskCorn->Start();

  http.RegisterRoutes(options.Debug);
  http.RegisterStatus(*db::Db, options.Identity);
  http.server().Route("/migrate", [](const httplib::Request& req, httplib::Response& res) {
    migrate::MigrateServer(*db::Db, options, req, res);
  });
  serving.store(&http);
  http.Serve();
  // Stop() ended the service: the stopping thread ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
