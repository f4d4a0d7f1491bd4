// Starts the real tenvo-sync binary in a scratch folder and watches what a shop
// operator would see: exit codes, standard error, the log file, the HTTP port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "log/logfile.h"
#include "support/test_support.h"

namespace tenvo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tenvo::testing::Process;
using tenvo::testing::RawHttp;
using tenvo::testing::ReadFile;
using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

// Waits until the service answers on port, or the process ends.
bool waitUntilServing(Process& p, int port) {
  for (int i = 0; i < 500; ++i) {
    if (!RawHttp(port, "GET", "/logs").empty()) return true;
    if (!p.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Startup, UnknownSwitchPrintsUsageAndExitsTwo) {
  ScratchDir dir;
  Process p(TENVO_SYNC_BINARY, {"-x"}, dir.path());
  EXPECT_EQ(p.Wait(10000), 2);
  EXPECT_THAT(p.Stderr(), HasSubstr("flag provided but not defined: -x\nUsage of "));
  EXPECT_THAT(p.Stderr(), HasSubstr("  -debug\n    \tisDebug\n"));
  EXPECT_FALSE(std::filesystem::exists("synclogs"));  // nothing else happened
}

// The service needs its shop database before it serves anything; these run
// once the SQL Server emulator can be reached over TDS.
#define NEEDS_SHOP_DATABASE() GTEST_SKIP() << "needs the SQL Server emulator's TDS endpoint"

TEST(Startup, UnreachableDatabaseIsFatal) {
  ScratchDir dir;
  std::filesystem::create_directories("shop/client");
  const std::filesystem::path work = dir.path() / "shop/client";
  const int closed = tenvo::testing::FreeLoopbackPort();
  WriteFile(dir.path() / "shop/System.ini",
            "[DataBase]\nFile=127.0.0.1," + std::to_string(closed) + ":KOVAS\nUserName=\nPassword=\n");
  Process p(TENVO_SYNC_BINARY, {}, work);
  EXPECT_EQ(p.Wait(30000), 1);
  const std::string log = ReadFile(work / log::GetLogFileFullPath());
  EXPECT_THAT(log, HasSubstr("\terror\tdb/config.cpp:"));
  EXPECT_THAT(log, HasSubstr("\t打开数据源数据库错误, the error is "));
  EXPECT_THAT(log, HasSubstr("\tfatal\tapp/main.cpp:"));
  EXPECT_THAT(log, HasSubstr("\t连接不到本地数据库服务器: "));
  EXPECT_THAT(log, HasSubstr("SQLSTATE"));
}

TEST(Startup, ServesLogsAndASecondCopyStops) {
  NEEDS_SHOP_DATABASE();
  ScratchDir dir;
  std::filesystem::create_directories("shop/client");
  const std::filesystem::path work = dir.path() / "shop/client";
  const int port = tenvo::testing::FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  WriteFile(work / "config.json", R"({"SyncConfig": {"HTTPPort": ")" + address + R"("}})");
  WriteFile(work / "file/pkg.txt", "package");

  Process first(TENVO_SYNC_BINARY, {"--debug=false"}, work);
  ASSERT_TRUE(waitUntilServing(first, port)) << first.Stderr();

  const std::string logPath = (work / log::GetLogFileFullPath()).string();
  const std::string logs = RawHttp(port, "GET", "/logs");
  EXPECT_THAT(logs, HasSubstr("Hello Quarn软件 同步日志 版本2.2.1 \n"));
  EXPECT_THAT(logs, HasSubstr("\tinfo\tapp/main.cpp:"));
  EXPECT_THAT(logs, HasSubstr("\t==========客户端版本号：2.2.1\n"));
  EXPECT_THAT(RawHttp(port, "GET", "/file/pkg.txt"), HasSubstr("\r\n\r\npackage"));

  Process second(TENVO_SYNC_BINARY, {}, work);
  EXPECT_EQ(second.Wait(10000), 1);
  EXPECT_THAT(ReadFile(logPath),
              HasSubstr("\tfatal\tapp/main.cpp:"));
  EXPECT_THAT(ReadFile(logPath), HasSubstr("\t程序已经在本机运行，请勿重复运行！listen tcp " + address +
                                           ": bind: Address already in use\n"));
  EXPECT_TRUE(first.Running());
  EXPECT_THAT(RawHttp(port, "GET", "/logs"), StartsWith("HTTP/1.1 200"));
}

TEST(Startup, DebugRunLogsToStandardOutput) {
  NEEDS_SHOP_DATABASE();
  ScratchDir dir;
  const int port = tenvo::testing::FreeLoopbackPort();
  WriteFile("config.json",
            R"({"SyncConfig": {"HTTPPort": "127.0.0.1:)" + std::to_string(port) + R"("}})");
  Process p(TENVO_SYNC_BINARY, {"-debug"}, dir.path());
  ASSERT_TRUE(waitUntilServing(p, port)) << p.Stderr();
  EXPECT_THAT(p.Stdout(), HasSubstr("\t==========客户端版本号：2.2.1\n"));
  // No log file today, so the page is the greeting alone.
  EXPECT_THAT(RawHttp(port, "GET", "/logs"), ::testing::EndsWith("\r\n\r\nHello Quarn软件 同步日志 版本2.2.1 \n"));
  EXPECT_TRUE(std::filesystem::is_directory("file"));  // download folder made at start-up
}

}  // namespace
}  // namespace tenvo
