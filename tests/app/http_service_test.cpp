#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <future>
#include <thread>

#include "app/http_service.h"
#include "log/logfile.h"
#include "log/logger.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace tenvo::app {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tenvo::testing::RawConnection;
using tenvo::testing::RawHttp;
using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

const std::string kGreeting = "Hello Quarn软件 同步日志 版本2.2.1 \n";

std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The value of a header in a raw answer, "" when absent.
std::string header(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + 2 + name.size() + 2;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The service on an ephemeral loopback port, serving the scratch folder's "file".
class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile("file/pkg/update.inf", "version=1");
    WriteFile("file/a b.txt", "hello");
    WriteFile("secret.txt", "TOP-SECRET");
  }
  void TearDown() override { stop(); }

  void start(HttpLimits limits = {}, bool debug = false) {
    http = std::make_unique<HttpService>("file", limits);
    http->RegisterRoutes(debug);
    // Shows what a route receives: the method as sent and the body.
    http->server().Route("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    port = http->BindLoopback();
    ASSERT_GT(port, 0);
    server = std::thread([this] { http->Serve(); });
  }
  void stop() {
    if (!http) return;
    http->Stop();
    server.join();
    http.reset();
  }
  // Sends raw bytes on a fresh connection and returns the first answer.
  std::string exchange(const std::string& request) {
    RawConnection c("127.0.0.1", port);
    EXPECT_TRUE(c.Send(request));
    return c.ReadAnswer(10000);
  }

  ScratchDir dir;
  std::unique_ptr<HttpService> http;
  int port = 0;
  std::thread server;
};

TEST_F(HttpServiceTest, LogsShowsGreetingThenTailForAnyMethod) {
  start();
  WriteFile(log::GetLogFileFullPath(), "line one\nline two\n");
  for (const char* method : {"GET", "POST", "DELETE", "PROPFIND", "TRACE", "PUT"}) {
    std::string answer = RawHttp(port, method, "/logs");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << method;
    EXPECT_EQ(body(answer), kGreeting + "line one\nline two\n") << method;
  }
}

TEST_F(HttpServiceTest, LogsWithoutTodaysFileIsTheGreetingAlone) {
  start();
  EXPECT_EQ(body(RawHttp(port, "GET", "/logs")), kGreeting);
}

// Debug runs write no log file: "/logs" shows the lines the logger keeps,
// even when a file of the day lies about.
TEST_F(HttpServiceTest, LogsInDebugRunsShowTheLinesKeptInMemory) {
  start({}, true);
  WriteFile(log::GetLogFileFullPath(), "from an earlier run\n");
  log::Logger.setSink(log::RecentLinesSink());
  log::Logger.info("调试运行的一行");
  log::Logger.setSink(nullptr);
  const std::string answer = body(RawHttp(port, "GET", "/logs"));
  EXPECT_THAT(answer, StartsWith(kGreeting));
  EXPECT_THAT(answer, HasSubstr("\tinfo\tapp/http_service_test.cpp:"));
  EXPECT_THAT(answer, EndsWith("\t调试运行的一行\n"));
  EXPECT_THAT(answer, Not(HasSubstr("from an earlier run")));
}

TEST_F(HttpServiceTest, FilesAndListings) {
  start();
  std::string file = RawHttp(port, "GET", "/file/a%20b.txt");
  EXPECT_THAT(file, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(body(file), "hello");

  std::string listing = RawHttp(port, "GET", "/file/");
  EXPECT_THAT(listing, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(body(listing), HasSubstr("<a href=\"a%20b.txt\">a b.txt</a>"));
  EXPECT_THAT(body(listing), HasSubstr("<a href=\"pkg/\">pkg/</a>"));

  EXPECT_EQ(body(RawHttp(port, "POST", "/file/pkg/update.inf")), "version=1");
  WriteFile("file/empty.txt", "");
  EXPECT_EQ(header(RawHttp(port, "GET", "/file/empty.txt"), "Content-Length"), "0");
  EXPECT_THAT(RawHttp(port, "GET", "/file/missing.rar"), StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(RawHttp(port, "GET", "/other"), StartsWith("HTTP/1.1 404"));
}

TEST_F(HttpServiceTest, NothingOutsideTheFileFolderIsReachable) {
  start();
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

#ifndef _WIN32
// Links are followed to where they really lead, and that must be inside the
// real ./file; anything but a regular file or a folder is refused without
// being opened for long. POSIX only: symbolic links need a privilege on
// Windows, and a named pipe there is no file in a folder.
TEST_F(HttpServiceTest, LinksLeavingTheFolderAndSpecialFilesAreRefused) {
  fs::create_directories("outside");
  WriteFile("outside/passwd", "root:x:0:0");
  WriteFile("System.ini", "Password=ENCIPHERED");
  fs::create_directory_symlink(fs::absolute("outside"), "file/etclink");
  fs::create_symlink("../System.ini", "file/ini");
  fs::create_directory_symlink("pkg", "file/pkglink");  // stays inside
  fs::create_symlink("a b.txt", "file/alias.txt");
  ASSERT_EQ(mkfifo("file/pipe", 0600), 0);
  start();

  struct Case {
    const char* target;
    const char* status;
    const char* body;  // nullptr: anything but the outside's contents
  } cases[] = {
      {"/file/etclink/passwd", "404", nullptr},
      {"/file/etclink/", "404", nullptr},
      {"/file/ini", "404", nullptr},
      {"/file/pipe", "404", nullptr},
      {"/file/pkglink/update.inf", "200", "version=1"},
      {"/file/alias.txt", "200", "hello"},
  };
  for (const Case& c : cases) {
    const std::string answer = RawHttp(port, "GET", c.target);
    EXPECT_THAT(answer, StartsWith(std::string("HTTP/1.1 ") + c.status)) << c.target;
    if (c.body) {
      EXPECT_EQ(body(answer), c.body) << c.target;
    }
    EXPECT_THAT(answer, Not(HasSubstr("root:x"))) << c.target;
    EXPECT_THAT(answer, Not(HasSubstr("ENCIPHERED"))) << c.target;
  }

  // A pipe never holds a worker: many requests for it at once, then the
  // service still answers.
  std::vector<std::future<std::string>> pipes;
  for (int i = 0; i < 12; ++i) {
    pipes.push_back(std::async(std::launch::async, [this] { return RawHttp(port, "GET", "/file/pipe"); }));
  }
  for (auto& p : pipes) EXPECT_THAT(p.get(), StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(body(RawHttp(port, "GET", "/file/a%20b.txt")), "hello");
}
#endif  // _WIN32

// A redirect (a folder named without its slash) leads to this service's own
// /file/ path, built from the resolved segments.
TEST_F(HttpServiceTest, RedirectsStayOnThisService) {
  fs::create_directories("file/a dir");
  start();
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/file", "/file/"},
      {"/file/pkg", "/file/pkg/"},
      {"/file/a%20dir", "/file/a%20dir/"},
      {"/file/%5C%5Cevil.com%5C..", "/file/"},
      {"/file//evil.com/..", "/file/"},
      {"/file/pkg/..%5C..%5C%5Cevil.com%5C..%5Cpkg", "/file/pkg/"},
  };
  for (const Case& c : cases) {
    const std::string answer = RawHttp(port, "GET", c.target);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 301")) << c.target;
    EXPECT_EQ(header(answer, "Location"), c.location) << c.target;
  }
}

// The parts of a byte-range answer never add up to more than the content.
TEST_F(HttpServiceTest, RangesAreFittedToTheContent) {
  std::string digits;
  for (int i = 0; i < 100; ++i) digits += "0123456789";
  WriteFile("file/digits.txt", digits);
  start();

  std::string manyWhole = "bytes=0-";
  for (int i = 0; i < 1500; ++i) manyWhole += ",0-";  // a 4.5 KB header
  std::string manySmall = "bytes=0-0";
  for (int i = 2; i < 40; i += 2) manySmall += "," + std::to_string(i) + "-" + std::to_string(i);

  struct Case {
    std::string range;
    std::string status;
    std::string contentRange;  // "" when none
    std::string body;          // "*": the whole content
  } cases[] = {
      {"bytes=0-9", "206", "bytes 0-9/1000", "0123456789"},
      {"bytes=-4", "206", "bytes 996-999/1000", "6789"},
      {"bytes=995-5000", "206", "bytes 995-999/1000", "56789"},
      {"bytes=0-4,3-9", "206", "bytes 0-9/1000", "0123456789"},  // overlapping: merged
      {"bytes=0-4,5-9", "206", "bytes 0-9/1000", "0123456789"},  // touching: merged
      {manyWhole, "206", "bytes 0-999/1000", "*"},
      {manySmall, "200", "", "*"},  // too many parts: the whole content once
      {"bytes=5000-", "416", "bytes */1000", ""},
  };
  for (const Case& c : cases) {
    const std::string answer =
        exchange("GET /file/digits.txt HTTP/1.1\r\nHost: x\r\nRange: " + c.range + "\r\n\r\n");
    SCOPED_TRACE(c.range.substr(0, 40));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status));
    EXPECT_EQ(header(answer, "Content-Range"), c.contentRange);
    EXPECT_EQ(body(answer), c.body == "*" ? digits : c.body);
  }

  // Two parts that stay apart: a multipart answer of just those bytes.
  const std::string two =
      exchange("GET /file/digits.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,5-6\r\n\r\n");
  EXPECT_THAT(two, StartsWith("HTTP/1.1 206"));
  EXPECT_THAT(header(two, "Content-Type"), StartsWith("multipart/byteranges"));
  EXPECT_LT(body(two).size(), 400u);

  // A content held in memory ("/logs") is fitted the same way.
  WriteFile(log::GetLogFileFullPath(), digits);
  const std::string logs = exchange("GET /logs HTTP/1.1\r\nHost: x\r\nRange: " + manyWhole + "\r\n\r\n");
  EXPECT_THAT(logs, StartsWith("HTTP/1.1 206"));
  EXPECT_EQ(body(logs), kGreeting + digits);
}

// Bodies are read by the service itself, within a few KiB; every method
// reaches the routes with its body.
TEST_F(HttpServiceTest, MethodsAndBodies) {
  start();
  const std::string kib4(4096, 'v');
  struct Case {
    std::string request;
    std::string status;
    std::string body;  // "" when not checked
  } cases[] = {
      {"PROPFIND /echo HTTP/1.1\r\nHost: x\r\n\r\n", "200", "PROPFIND "},
      {"TRACE /echo HTTP/1.1\r\nHost: x\r\n\r\n", "200", "TRACE "},
      {"PUT /echo HTTP/1.1\r\nHost: x\r\n\r\n", "200", "PUT "},  // no body at all
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n2.3.0", "200", "POST 2.3.0"},
      {"MKCOL /echo HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + kib4, "200", "MKCOL " + kib4},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "100", ""},
      {"POST /echo HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", "413", ""},
      {"POST /echo HTTP/1.1\r\nContent-Length: 400000000\r\n\r\n", "413", ""},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "411", ""},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "400", ""},
      {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const std::string answer = exchange(c.request);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status));
    if (!c.body.empty()) {
      EXPECT_EQ(body(answer), c.body);
    }
    if (c.status[0] == '4') {
      // A refused body ends the connection: what follows cannot be trusted.
      EXPECT_EQ(header(answer, "Connection"), "close");
    }
  }

  // After "100 Continue" the body is read and the request answered.
  RawConnection c("127.0.0.1", port);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_THAT(c.ReadAnswer(10000), StartsWith("HTTP/1.1 100 Continue"));
  ASSERT_TRUE(c.Send("2.3.0"));
  EXPECT_EQ(body(c.ReadAnswer(10000)), "POST 2.3.0");

  // Requests sent back to back on one connection are told apart by their
  // bodies' lengths.
  RawConnection pipelined("127.0.0.1", port);
  ASSERT_TRUE(pipelined.Send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\none"
                             "PUT /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo"
                             "GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(body(pipelined.ReadAnswer(10000)), "POST one");
  EXPECT_EQ(body(pipelined.ReadAnswer(10000)), "PUT two");
  EXPECT_EQ(body(pipelined.ReadAnswer(10000)), "GET ");
}

// Slow or idle clients hold their own connection and nothing else. Deadlines
// here are long, so every held connection is still open while the others are
// served: they were served beside it, not after it gave up.
TEST_F(HttpServiceTest, SlowAndIdleClientsDoNotHoldUpOthers) {
  HttpLimits limits;
  limits.requestReadMs = 120000;
  limits.keepAliveIdleMs = 120000;
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 16; ++i) {  // trickling a request head, never finishing it
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", port));
    ASSERT_TRUE(held.back()->Send("GET /logs HTTP/1.1\r\nHost: slow\r\nX-Pad: "));
  }
  for (int i = 0; i < 16; ++i) {  // one request answered, then idle on keep-alive
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", port));
    ASSERT_TRUE(held.back()->Send("GET /logs HTTP/1.1\r\nHost: idle\r\n\r\n"));
    ASSERT_THAT(held.back()->ReadAnswer(10000), StartsWith("HTTP/1.1 200"));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(RawHttp(port, "GET", "/logs"), StartsWith("HTTP/1.1 200")) << i;
  }
  for (auto& c : held) EXPECT_FALSE(c->ClosedByPeer(0));
}

// The deadlines themselves: a head that does not arrive in time is answered
// 408 and closed, an idle keep-alive connection is closed, a head beyond the
// size limit is answered 431.
TEST_F(HttpServiceTest, DeadlinesAndHeadSizeEndConnections) {
  HttpLimits limits;
  limits.requestReadMs = 1000;
  limits.keepAliveIdleMs = 500;
  start(limits);

  // A byte every 50 ms: each read is quick, the head as a whole is late.
  RawConnection trickle("127.0.0.1", port);
  ASSERT_TRUE(trickle.Send("GET /logs HTTP/1.1\r\n"));
  std::string answer;
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    ASSERT_TRUE(trickle.Send("X"));
    answer = trickle.ReadAnswer(50);
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 408"));
  EXPECT_TRUE(trickle.ClosedByPeer(10000));

  RawConnection idle("127.0.0.1", port);
  ASSERT_TRUE(idle.Send("GET /logs HTTP/1.1\r\n\r\n"));
  EXPECT_THAT(idle.ReadAnswer(10000), StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(idle.ClosedByPeer(30000));

  RawConnection silent("127.0.0.1", port);  // connects and sends nothing
  EXPECT_TRUE(silent.ClosedByPeer(30000));

  EXPECT_THAT(exchange("GET /logs HTTP/1.1\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n"),
              StartsWith("HTTP/1.1 431"));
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
  for (const char* bad : {"1357", ":http", ":70000", ":", ":0", "127.0.0.1:99999"}) {
    EXPECT_TRUE(ParseListenAddress(bad).err) << bad;
  }
}

// A failure to bind ends with the operating system's own text: Linux's is
// checked whole, Windows' (its wording varies with the language of the
// system) only up to where it starts.
void expectBindError(const ListenError& failed, const std::string& head, const std::string& linuxText) {
#ifdef _WIN32
  (void)linuxText;
  EXPECT_THAT(failed.err.Text(), StartsWith(head + ": bind: "));
#else
  EXPECT_EQ(failed.err.Text(), head + ": bind: " + linuxText);
#endif
}

// Serves ListenAndServe(address) on a thread of its own until stopped.
class Listening {
 public:
  explicit Listening(const std::string& address) : address_(address) {
    http_.RegisterRoutes(false);
    thread_ = std::thread([this] { failed_ = http_.ListenAndServe(address_); });
  }
  ~Listening() { stop(); }
  // Waits until 127.0.0.1:port answers (up to a minute: the machine may be busy).
  bool ready(int port) {
    for (int i = 0; i < 6000; ++i) {
      if (!RawHttp(port, "GET", "/logs").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ListenError stop() {
    if (thread_.joinable()) {
      http_.Stop();
      thread_.join();
    }
    return failed_;
  }

 private:
  std::string address_;
  HttpService http_;
  ListenError failed_;
  std::thread thread_;
};

TEST(HttpServiceListen, SecondListenerOnTheSamePortFails) {
  ScratchDir dir;
  int port = tenvo::testing::FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Listening first(address);
  ASSERT_TRUE(first.ready(port));

  HttpService second;
  ListenError failed = second.ListenAndServe(address);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed.badAddress);
  expectBindError(failed, "listen tcp " + address, "Address already in use");
  EXPECT_THAT(RawHttp(port, "GET", "/logs"), StartsWith("HTTP/1.1 200"));  // the first serves on

  EXPECT_FALSE(first.stop());
}

#ifdef _WIN32
// Wine maps Winsock's address options onto Linux sockets, where no option lets
// a second socket bind a live listener's port: the test above passes there
// even with SO_REUSEADDR, which on Windows itself would let a second copy in.
// So the listening socket itself is asked: exclusive use, and no SO_REUSEADDR
// (cpp-httplib sets both by default, and Windows refuses the pair).
TEST(HttpServiceListen, ListeningSocketIsExclusive) {
  struct Listener : HttpServer {
    SOCKET socket() const { return svr_sock_; }
  } server;
  ASSERT_GT(server.BindAnyPort("127.0.0.1"), 0);
  auto option = [&](int name) {
    BOOL value = -1;
    int len = sizeof value;
    EXPECT_EQ(getsockopt(server.socket(), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &len), 0);
    return value;
  };
  EXPECT_TRUE(option(SO_EXCLUSIVEADDRUSE));
  EXPECT_FALSE(option(SO_REUSEADDR));
}
#endif

TEST(HttpServiceListen, AddressesThatCanNeverBeListenedOnAreBad) {
  ScratchDir dir;
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
      {":0", "listen tcp :0: invalid port"},
      {"1357", "listen tcp 1357: missing port in address"},
  };
  for (const Case& c : cases) {
    HttpService http;
    ListenError failed = http.ListenAndServe(c.address);
    EXPECT_TRUE(failed.badAddress) << c.address;
    EXPECT_EQ(failed.err.Text(), c.error);
  }
  // An address that is not this machine's (TEST-NET-1).
  HttpService http;
  ListenError failed = http.ListenAndServe("192.0.2.1:1357");
  EXPECT_TRUE(failed.badAddress);
  expectBindError(failed, "listen tcp 192.0.2.1:1357", "Cannot assign requested address");
}

// ":port" listens on IPv6 and IPv4 alike, and a second copy still cannot
// have the port.
TEST(HttpServiceListen, EveryInterfaceIncludesIpv6) {
  if (!platform::ProbeListen("::1", 0).error.empty()) {
    GTEST_SKIP() << "this machine has no ::1";
  }
  ScratchDir dir;
  const int port = tenvo::testing::FreeLoopbackPort();
  Listening service(":" + std::to_string(port));
  ASSERT_TRUE(service.ready(port));
  for (const char* host : {"::1", "127.0.0.1"}) {
    RawConnection c(host, port);
    ASSERT_TRUE(c.connected()) << host;
    ASSERT_TRUE(c.Send("GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_THAT(c.ReadAnswer(10000), StartsWith("HTTP/1.1 200")) << host;
  }

  HttpService second;
  ListenError failed = second.ListenAndServe(":" + std::to_string(port));
  EXPECT_FALSE(failed.badAddress);
  expectBindError(failed, "listen tcp :" + std::to_string(port), "Address already in use");
  EXPECT_FALSE(service.stop());
}

}  // namespace
}  // namespace tenvo::app
