#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/http_service.h"
#include "log/logfile.h"
#include "support/test_support.h"

namespace tenvo::app {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tenvo::testing::RawHttp;
using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

const std::string kGreeting = "Hello Quarn软件 同步日志 版本2.2.1 \n";

// The service on an ephemeral loopback port, serving the scratch folder's "file".
class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile("file/pkg/update.inf", "version=1");
    WriteFile("file/a b.txt", "hello");
    WriteFile("secret.txt", "TOP-SECRET");
    http.RegisterRoutes();
    port = http.BindLoopback();
    ASSERT_GT(port, 0);
    server = std::thread([this] { http.Serve(); });
  }
  void TearDown() override {
    http.Stop();
    server.join();
  }
  std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

  ScratchDir dir;
  HttpService http;
  int port = 0;
  std::thread server;
};

TEST_F(HttpServiceTest, LogsShowsGreetingThenTailForAnyMethod) {
  WriteFile(log::GetLogFileFullPath(), "line one\nline two\n");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    std::string answer = RawHttp(port, method, "/logs");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << method;
    EXPECT_EQ(body(answer), kGreeting + "line one\nline two\n") << method;
  }
}

TEST_F(HttpServiceTest, LogsWithoutTodaysFileIsTheGreetingAlone) {
  EXPECT_EQ(body(RawHttp(port, "GET", "/logs")), kGreeting);
}

TEST_F(HttpServiceTest, FilesAndListings) {
  std::string file = RawHttp(port, "GET", "/file/a%20b.txt");
  EXPECT_THAT(file, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(body(file), "hello");

  std::string listing = RawHttp(port, "GET", "/file/");
  EXPECT_THAT(listing, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(body(listing), HasSubstr("<a href=\"a%20b.txt\">a b.txt</a>"));
  EXPECT_THAT(body(listing), HasSubstr("<a href=\"pkg/\">pkg/</a>"));

  EXPECT_EQ(body(RawHttp(port, "POST", "/file/pkg/update.inf")), "version=1");
  EXPECT_THAT(RawHttp(port, "GET", "/file/pkg"), StartsWith("HTTP/1.1 301"));
  EXPECT_THAT(RawHttp(port, "GET", "/file/missing.rar"), StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(RawHttp(port, "GET", "/other"), StartsWith("HTTP/1.1 404"));
}

TEST_F(HttpServiceTest, NothingOutsideTheFileFolderIsReachable) {
  const char* attempts[] = {
      "/file/../secret.txt",           "/file/%2e%2e/secret.txt",
      "/file/%2E%2E%2Fsecret.txt",     "/file/pkg/../../secret.txt",
      "/file/..%5csecret.txt",         "/file/%2e%2e%5c%2e%2e%5csecret.txt",
      "/file//" ,                      "/file/%2Ftmp",
      "/file/C:%5cWindows",            "/file/secret.txt%00.txt",
  };
  for (const char* target : attempts) {
    std::string answer = RawHttp(port, "GET", target);
    EXPECT_THAT(answer, Not(HasSubstr("TOP-SECRET"))) << target;
    EXPECT_THAT(answer, Not(HasSubstr("secret.txt</a>"))) << target;
  }
  // ".." is resolved inside the folder: this one names file/a b.txt.
  EXPECT_EQ(body(RawHttp(port, "GET", "/file/pkg/../a%20b.txt")), "hello");
}

TEST(ResolveBelow, ResolvesDotsWithinTheRoot) {
  struct Case {
    const char* request;
    const char* want;
  } cases[] = {
      {"a/b.txt", "root/a/b.txt"},  {"../../x", "root/x"},  {"a/../../b", "root/b"},
      {"/etc/passwd", "root/etc/passwd"}, {"a\\..\\..\\x", "root/x"}, {"./a/./b", "root/a/b"},
      {"C:/x", ""},                 {"a/b:stream", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveBelow("root", c.request).generic_string(), c.want) << c.request;
  }
}

TEST(ListenAddress, Forms) {
  auto [any, err1] = ParseListenAddress(":1357");
  EXPECT_FALSE(err1);
  EXPECT_EQ(any.host, "");
  EXPECT_EQ(any.port, 1357);
  auto [v6, err2] = ParseListenAddress("[::1]:80");
  EXPECT_FALSE(err2);
  EXPECT_EQ(v6.host, "::1");
  for (const char* bad : {"1357", ":http", ":70000", ":"}) {
    EXPECT_TRUE(ParseListenAddress(bad).err) << bad;
  }
}

TEST(HttpServiceListen, SecondListenerOnTheSamePortFails) {
  ScratchDir dir;
  HttpService first;
  first.RegisterRoutes();
  int port = tenvo::testing::FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Error firstErr;
  std::thread serving([&] { firstErr = first.ListenAndServe(address); });
  for (int i = 0; i < 200 && RawHttp(port, "GET", "/logs").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  HttpService second;
  Error err = second.ListenAndServe(address);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp " + address + ": bind: Address already in use");
  EXPECT_THAT(RawHttp(port, "GET", "/logs"), StartsWith("HTTP/1.1 200"));  // the first serves on

  first.Stop();
  serving.join();
  EXPECT_FALSE(firstErr);
}

}  // namespace
}  // namespace tenvo::app
