// Starts the real tenvo-sync binary in a scratch shop folder, against the SQL
// Server emulator's TDS endpoint and syncserver-sim, and watches what a shop
// operator would see: exit codes, standard error, the log file, the HTTP port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "log/logfile.h"
#include "support/shopdb_server.h"
#include "support/syncserver_sim.h"
#include "support/test_support.h"
#include "util/lumar_des.h"

namespace tenvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tenvo::testing::Process;
using tenvo::testing::RawHttp;
using tenvo::testing::ReadFile;
using tenvo::testing::ScratchDir;
using tenvo::testing::ShopDbFixturesDir;
using tenvo::testing::ShopDbServer;
using tenvo::testing::TenvoSyncBinary;
using tenvo::testing::WriteFile;

// Waits until the service answers on port (after the greeting and the first
// sync passes), or the process ends.
bool waitUntilServing(Process& p, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!RawHttp(port, "GET", "/logs").empty()) return true;
    if (!p.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Stops the service as a service manager does; it ends cleanly.
void expectCleanStop(Process& p) {
  ASSERT_TRUE(p.Signal(SIGTERM)) << p.Stdout();
  EXPECT_EQ(p.Wait(60000), 0) << p.Stdout() << p.Stderr();
}

std::string encipher(const std::string& plain) {
  return util::LumarDes::LumarEncryStr(plain, "mavro").value;
}

// A shop PC: the front-end's folder with System.ini and the shop database
// behind a TDS listener, and the client's working folder inside it; the sync
// server (syncserver-sim) answers the start-up greeting.
class ShopPc : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Sh0p;pw=1";

  void SetUp() override {
    fs::create_directories(dir.path() / "shop/client");
    server = std::make_unique<ShopDbServer>(dir.path() / "shop/shop.db", "sa", kPassword,
                                            ShopDbFixturesDir() / "shop_schema.sql");
    ASSERT_TRUE(server->ready()) << server->process().Stderr();
    writeIni("sa", kPassword);
    httpPort = tenvo::testing::FreeLoopbackPort();
    address = "127.0.0.1:" + std::to_string(httpPort);
    // The sync server and its trusted certificate: start-up greets it before
    // the HTTP service opens.
    ASSERT_EQ(sim.Start(), "");
    fs::create_directories(work / "keys");
    fs::copy_file(tenvo::testing::TestCerts::Get().File("ca.pem"), work / "keys/server.pem");
    writeConfig(R"("Pem": "./keys/server.pem")");
  }
  void writeConfig(const std::string& keyMembers) {
    WriteFile(work / "config.json", R"({"SyncConfig": {"HTTPPort": ")" + address +
                                        R"(", "Server": ")" + sim.Address() + R"("}, "Key": {)" + keyMembers +
                                        R"(}, "Identity": {"ShopID": "S01"}})");
  }
  void writeIni(const std::string& user, const std::string& password) {
    WriteFile(dir.path() / "shop/System.ini",
              "[DataBase]\nFile=127.0.0.1," + std::to_string(server->port()) +
                  ":KOVASDBLocal\nUserName=" + encipher(user) + "\nPassword=" + encipher(password) +
                  "\n");
  }
  std::string log() { return ReadFile(work / log::GetLogFileFullPath()); }

  ScratchDir dir;
  fs::path work = dir.path() / "shop/client";
  tenvo::testing::Simulator sim;
  std::unique_ptr<ShopDbServer> server;
  int httpPort = 0;
  std::string address;
};

TEST(Startup, UnknownSwitchPrintsUsageAndExitsTwo) {
  ScratchDir dir;
  Process p(TenvoSyncBinary(), {"-x"}, dir.path());
  EXPECT_EQ(p.Wait(10000), 2);
  EXPECT_THAT(p.Stderr(), HasSubstr("flag provided but not defined: -x\nUsage of "));
  EXPECT_THAT(p.Stderr(), HasSubstr("  -debug\n    \tisDebug\n"));
  EXPECT_FALSE(fs::exists("synclogs"));  // nothing else happened
}

TEST(Startup, UnreachableDatabaseIsFatal) {
  ScratchDir dir;
  fs::create_directories("shop/client");
  const fs::path work = dir.path() / "shop/client";
  const int closed = tenvo::testing::FreeLoopbackPort();
  WriteFile(dir.path() / "shop/System.ini",
            "[DataBase]\nFile=127.0.0.1," + std::to_string(closed) + ":KOVAS\nUserName=\nPassword=\n");
  Process p(TenvoSyncBinary(), {}, work);
  EXPECT_EQ(p.Wait(30000), 1);
  const std::string log = ReadFile(work / log::GetLogFileFullPath());
  EXPECT_THAT(log, HasSubstr("\terror\tdb/config.cpp:"));
  EXPECT_THAT(log, HasSubstr("\t打开数据源数据库错误, the error is "));
  EXPECT_THAT(log, HasSubstr("\tfatal\tapp/main.cpp:"));
  EXPECT_THAT(log, HasSubstr("\t连接不到本地数据库服务器: "));
  EXPECT_THAT(log, HasSubstr("SQLSTATE"));
}

TEST_F(ShopPc, WrongDatabasePasswordIsFatalAndNeverLogged) {
  writeIni("sa", "wrong;secret");
  Process p(TenvoSyncBinary(), {}, work);
  EXPECT_EQ(p.Wait(30000), 1);
  EXPECT_THAT(log(), HasSubstr("\t打开数据源数据库错误, the error is "));
  EXPECT_THAT(log(), HasSubstr("18456"));
  EXPECT_THAT(log(), HasSubstr("\t连接不到本地数据库服务器: "));
  EXPECT_THAT(log(), Not(HasSubstr("wrong;secret")));
  EXPECT_THAT(log(), Not(HasSubstr(kPassword)));
}

TEST_F(ShopPc, MissingCertificateEndsStartUpAfterTheDatabaseSteps) {
  writeConfig("");  // a valid file without Pem leaves the path empty
  Process p(TenvoSyncBinary(), {}, work);
  EXPECT_EQ(p.Wait(30000), 1);
  EXPECT_THAT(log(), HasSubstr("\t==========租户：1001  店号：S01=======\n"));
  EXPECT_THAT(log(), HasSubstr("\tfatal\trpc/conn.cpp:"));
  EXPECT_THAT(log(), HasSubstr("\t加载证书失败 "));
}

TEST_F(ShopPc, ServesLogsAndASecondCopyStops) {
  WriteFile(work / "file/pkg.txt", "package");
  Process first(TenvoSyncBinary(), {"--debug=false"}, work);
  ASSERT_TRUE(waitUntilServing(first, httpPort)) << first.Stderr() << log();

  const std::string logs = RawHttp(httpPort, "GET", "/logs");
  EXPECT_THAT(logs, HasSubstr("Hello Quarn软件 同步日志 版本2.2.1 \n"));
  EXPECT_THAT(logs, HasSubstr("\tinfo\tapp/main.cpp:"));
  EXPECT_THAT(logs, HasSubstr("\t==========客户端版本号：2.2.1\n"));
  EXPECT_THAT(logs, HasSubstr("\t==========租户：1001  店号：S01=======\n"));
  EXPECT_THAT(RawHttp(httpPort, "GET", "/file/pkg.txt"), HasSubstr("\r\n\r\npackage"));

  Process second(TenvoSyncBinary(), {}, work);
  EXPECT_EQ(second.Wait(30000), 1);
  EXPECT_THAT(log(), HasSubstr("\tfatal\tapp/main.cpp:"));
  EXPECT_THAT(log(), HasSubstr("\t程序已经在本机运行，请勿重复运行！listen tcp " + address +
                               ": bind: Address already in use\n"));
  EXPECT_TRUE(first.Running());
  // The second copy stopped before its own start-up passes: one greeting
  // and one identity line in the shared log, both the first copy's.
  const std::string shared = log();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = shared.find(text); at != std::string::npos; at = shared.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\t----开始Hello----\n"), 1u);
  EXPECT_EQ(count("\t==========租户："), 1u);
  EXPECT_EQ(count("\t==========客户端版本号：2.2.1\n"), 2u);
  EXPECT_THAT(RawHttp(httpPort, "GET", "/logs"), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(log(), Not(HasSubstr(kPassword)));
  expectCleanStop(first);
}

// A listen address that can never work is reported as what it is, not as a
// second copy of the service.
TEST_F(ShopPc, InvalidListenAddressIsItsOwnFatalLine) {
  address = "127.0.0.1:99999";
  writeConfig(R"("Pem": "./keys/server.pem")");
  Process p(TenvoSyncBinary(), {}, work);
  EXPECT_EQ(p.Wait(30000), 1);
  EXPECT_THAT(log(), HasSubstr("\tfatal\tapp/main.cpp:"));
  EXPECT_THAT(log(), HasSubstr("\tconfig.json中的HTTP监听地址(SyncConfig.HTTPPort)无效："
                               "listen tcp 127.0.0.1:99999: invalid port\n"));
  EXPECT_THAT(log(), Not(HasSubstr("程序已经在本机运行")));
}

TEST_F(ShopPc, DebugRunLogsToStandardOutput) {
  Process p(TenvoSyncBinary(), {"-debug"}, work);
  ASSERT_TRUE(waitUntilServing(p, httpPort)) << p.Stderr() << p.Stdout();
  EXPECT_THAT(p.Stdout(), HasSubstr("\t==========客户端版本号：2.2.1\n"));
  // No log file: the page shows the greeting and the lines kept in memory.
  EXPECT_FALSE(fs::exists(work / log::GetLogFileFullPath()));
  const std::string page = RawHttp(httpPort, "GET", "/logs");
  EXPECT_THAT(page, HasSubstr("\r\n\r\nHello Quarn软件 同步日志 版本2.2.1 \n"));
  EXPECT_THAT(page, HasSubstr("\tinfo\tapp/main.cpp:"));
  EXPECT_THAT(page, HasSubstr("\t==========客户端版本号：2.2.1\n"));
  EXPECT_TRUE(fs::is_directory(work / "file"));  // download folder made at start-up
  expectCleanStop(p);
}

}  // namespace
}  // namespace tenvo
