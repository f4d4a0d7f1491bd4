#include "util/http_client.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include "support/syncserver_sim.h"
#include "support/test_support.h"
#include "util/local_server.h"
#include "util/raw_peer.h"

namespace tenvo::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tenvo::testing::LocalServer;
using tenvo::testing::ReadFile;
using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto u = entry.path().filename().u8string();
    names.emplace_back(u.begin(), u.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// HttpSend

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsTheReply) {
  struct Seen {
    std::string method, target, body, contentType, token;
  };
  Seen seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    seen = {req.method, req.target, req.body, req.get_header_value("Content-Type"),
            req.get_header_value("X-Token")};
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("reply to " + req.method, "text/plain");
  };
  LocalServer server([&](httplib::Server& s, LocalServer&) {
    s.Get("/api", record).Post("/api", record).Put("/api", record).Delete("/api", record);
  });

  struct Case {
    std::string method, body;
  };
  for (const Case& c : std::vector<Case>{{"GET", ""}, {"POST", R"({"a":1})"}, {"PUT", "put body"}, {"DELETE", ""}}) {
    SCOPED_TRACE(c.method);
    seen = {};
    HttpRequest request;
    request.method = c.method;
    request.url = server.URL("/api?start=1.0&end=2.0");
    request.headers = {{"Content-Type", "application/json;charset=utf-8"}, {"X-Token", "t-123"}};
    request.body = c.body;
    auto [reply, err] = HttpSend(request);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/api?start=1.0&end=2.0");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.contentType, "application/json;charset=utf-8");
    EXPECT_EQ(seen.token, "t-123");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.statusLine, "201 Created");
    EXPECT_EQ(reply.Header("x-reply"), "yes");
    EXPECT_EQ(reply.body, "reply to " + c.method);
  }
}

TEST(HttpClientTest, ErrorStatusIsAReplyNotAnError) {
  LocalServer server([](httplib::Server& s, LocalServer&) {
    s.Post("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
  });
  HttpRequest request{.method = "POST", .url = server.URL("/fail")};
  auto [reply, err] = HttpSend(request);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "broken");

  request.url = server.URL("/nowhere");
  auto [missing, err404] = HttpSend(request);
  ASSERT_FALSE(err404) << err404.Text();
  EXPECT_EQ(missing.status, 404);
}

TEST(HttpClientTest, TimeLimitAndAbortFlagEndAStalledExchange) {
  LocalServer server([](httplib::Server& s, LocalServer& self) {
    s.Get("/stall", [&self](const httplib::Request&, httplib::Response& res) {
      self.WaitForRelease();
      res.set_content("too late", "text/plain");
    });
  });

  {
    HttpRequest request{.url = server.URL("/stall?key=abc"), .timeLimit = 300ms};
    auto start = std::chrono::steady_clock::now();
    auto [reply, err] = HttpSend(request);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_LT(took, 8s);
    EXPECT_NE(err.Text().find(server.URL("/stall")), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("key=abc"), std::string::npos) << err.Text();
  }
  {
    std::atomic<bool> abort{false};
    HttpRequest request{.url = server.URL("/stall"), .timeLimit = 0ms, .abort = &abort};
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      abort = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto [reply, err] = HttpSend(request);
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("aborted"), std::string::npos) << err.Text();
    EXPECT_LT(took, 8s);
  }
}

TEST(HttpClientTest, UnusableRequestsFailWithoutShowingSecrets) {
  // Every case carries "SECRET" somewhere an error text must not repeat it.
  struct Case {
    std::string url;
    HttpHeaders headers;
    bool validURL;
  };
  const std::vector<Case> cases = {
      {"", {}, false},
      {"not a url", {}, false},
      {"http://", {}, false},
      {"ftp://127.0.0.1/file?key=SECRET", {}, false},
      {"file:///etc/passwd", {}, false},
      {"http://127.0.0.1:99999/x?key=SECRET", {}, false},
      {"http://user:SECRET@exa mple.com/", {}, false},
      {"http://127.0.0.1:1/x", {{"Authorization", "SECRET\r\nX-Injected: 1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(static_cast<bool>(ValidateURL(c.url)), !c.validURL);
    HttpRequest request{.url = c.url, .headers = c.headers};
    auto [reply, err] = HttpSend(request);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().find("SECRET"), std::string::npos) << err.Text();
    EXPECT_EQ(reply.status, 0);
  }
}

TEST(HttpClientTest, ConnectionFailureNamesTheAddressWithoutCredentials) {
  int closedPort = tenvo::testing::ClosedLoopbackPort();
  std::string url = "http://user:SECRET@127.0.0.1:" + std::to_string(closedPort) + "/reg-rest/api?token=SECRET";
  HttpRequest request{.url = url, .headers = {{"Authorization", "SECRET"}}};
  auto [reply, err] = HttpSend(request);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("127.0.0.1:" + std::to_string(closedPort) + "/reg-rest/api"), std::string::npos)
      << err.Text();
  EXPECT_EQ(err.Text().find("SECRET"), std::string::npos) << err.Text();
}

TEST(HttpClientTest, ConcurrentCallsEachGetTheirOwnReply) {
  LocalServer server([](httplib::Server& s, LocalServer&) {
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("n=" + req.get_param_value("n"), "text/plain");
    });
  });
  constexpr int kThreads = 8;
  constexpr int kCalls = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string n = std::to_string(t * 100 + i);
        auto [reply, err] = HttpSend({.url = server.URL("/echo?n=" + n)});
        if (!err && reply.body == "n=" + n) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kCalls);
}

// ---------------------------------------------------------------------------
// HttpDownloadFile

// Serves "content of <path>" for any path; ?cd=... becomes the reply's
// Content-Disposition; /redirect/<x> redirects to /files/<x>; /status404/...
// answers 404; /short/... breaks the connection halfway through the body;
// /big/... sends kBigSize bytes.
constexpr size_t kBigSize = 300 * 1024;

void downloadRoutes(httplib::Server& s, LocalServer&) {
  s.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/redirect/")) {
      res.set_redirect("/files/" + req.path.substr(10));
      return;
    }
    if (req.path.starts_with("/status404/")) {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    if (req.has_param("cd")) res.set_header("Content-Disposition", req.get_param_value("cd"));
    if (req.path.starts_with("/short/")) {
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // hang up after the first piece
                                 std::string piece(1000, 'x');
                                 sink.write(piece.data(), piece.size());
                                 return true;
                               });
      return;
    }
    if (req.path.starts_with("/big/")) {
      res.set_content(std::string(kBigSize, 'b'), "application/octet-stream");
      return;
    }
    res.set_content("content of " + req.path, "application/octet-stream");
  });
}

TEST(HttpDownloadTest, NamesTheFileFromTheReplyOrTheURL) {
  ScratchDir dir;
  LocalServer server(downloadRoutes);
  struct Case {
    std::string target;  // path and query requested
    std::string disposition;
    std::string savedAs;
    std::string servedPath;  // what the server saw, after redirects
  };
  const std::vector<Case> cases = {
      {"/files/a.sql", "attachment; filename=\"1.0.1 脚本.sql\"", "1.0.1 脚本.sql", "/files/a.sql"},
      {"/files/b", "attachment; filename=\"fallback.sql\"; filename*=UTF-8''%E8%84%9A%E6%9C%AC%202.sql",
       "脚本 2.sql", "/files/b"},
      {"/files/c", "attachment;filename=plain.txt", "plain.txt", "/files/c"},
      {"/files/c", "attachment; filename*=iso-8859-1''caf%E9.txt", "café.txt", "/files/c"},
      {"/files/v2/up%20date.rar?tenantcode=7#frag", "", "up date.rar", "/files/v2/up date.rar"},
      {"/files/v2/quoted.rar", "attachment", "quoted.rar", "/files/v2/quoted.rar"},
      {"/redirect/real.sql", "", "real.sql", "/files/real.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " | " + c.disposition);
    fs::path folder = dir.path() / "dl";
    fs::remove_all(folder);
    fs::create_directory(folder);
    std::string url = server.URL(c.target);
    if (!c.disposition.empty()) {
      url += (c.target.find('?') == std::string::npos ? "?cd=" : "&cd=") + percentEncode(c.disposition);
    }
    auto [download, err] = HttpDownloadFile({.url = url, .timeLimit = 0ms}, folder);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(download.path, folder / fs::path(std::u8string(c.savedAs.begin(), c.savedAs.end())));
    EXPECT_EQ(download.response.status, 200);
    EXPECT_EQ(download.response.statusLine, "200 OK");
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{c.savedAs});
    EXPECT_EQ(ReadFile(download.path), "content of " + c.servedPath);
  }
}

TEST(HttpDownloadTest, RefusesNamesThatAreNotPlainFileNames) {
  ScratchDir dir;
  LocalServer server(downloadRoutes);
  struct Case {
    std::string target;
    std::string disposition;
  };
  const std::vector<Case> cases = {
      {"/files/ok.sql", "attachment; filename=\"..\""},
      {"/files/ok.sql", "attachment; filename=\"sub/.\""},
      {"/files/ok.sql", "attachment; filename=\"C:evil.sql\""},
      {"/files/ok.sql", "attachment; filename=\"NUL.sql\""},
      {"/files/", ""},
      {"/files/%2E%2E", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " | " + c.disposition);
    fs::path folder = dir.path() / "box" / "dl";
    fs::remove_all(dir.path() / "box");
    fs::create_directories(folder);
    std::string url = server.URL(c.target);
    if (!c.disposition.empty()) url += "?cd=" + percentEncode(c.disposition);
    auto [download, err] = HttpDownloadFile({.url = url}, folder);
    EXPECT_TRUE(err);
    EXPECT_TRUE(download.path.empty());
    EXPECT_TRUE(filesIn(folder).empty());
    EXPECT_EQ(filesIn(dir.path() / "box"), std::vector<std::string>{"dl"});
  }
}

// A name given as a path is saved by its last segment, inside the folder.
TEST(HttpDownloadTest, KeepsOnlyTheLastSegmentOfANameGivenAsAPath) {
  ScratchDir dir;
  LocalServer server(downloadRoutes);
  const std::vector<std::string> targets = {
      "/files/ok.sql?cd=" + percentEncode("attachment; filename=\"../evil.sql\""),
      "/files/ok.sql?cd=" + percentEncode("attachment; filename*=UTF-8''..%2F..%2Fevil.sql"),
      "/files/ok.sql?cd=" + percentEncode("attachment; filename=\"sub\\\\evil.sql\""),
      "/files/ok.sql?cd=" + percentEncode("attachment; filename=\"/tmp/evil.sql\""),
      "/files/..%2Fevil.sql",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    fs::path folder = dir.path() / "box" / "dl";
    fs::remove_all(dir.path() / "box");
    fs::create_directories(folder);
    auto [download, err] = HttpDownloadFile({.url = server.URL(target)}, folder);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(download.path, folder / "evil.sql");
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"evil.sql"});
    EXPECT_EQ(filesIn(dir.path() / "box"), std::vector<std::string>{"dl"});
  }
}

TEST(HttpDownloadTest, FailedTransferLeavesNothingHalfWritten) {
  ScratchDir dir;
  LocalServer server(downloadRoutes);
  fs::path folder = dir.path() / "dl";
  WriteFile(folder / "keep.sql", "previous copy");

  struct Case {
    std::string target;
    bool abortFromProgress;
    int status;
    std::string inError;
  };
  const std::vector<Case> cases = {
      {"/status404/keep.sql", false, 404, "404"},
      {"/short/keep.sql", false, 200, "/short/keep.sql"},
      {"/big/keep.sql", true, 200, "aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest request{.url = server.URL(c.target)};
    if (c.abortFromProgress) request.progress = [](std::uint64_t done, std::uint64_t) { return done < 1000; };
    auto [download, err] = HttpDownloadFile(request, folder);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.inError), std::string::npos) << err.Text();
    EXPECT_EQ(download.response.status, c.status);
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"keep.sql"});
    EXPECT_EQ(ReadFile(folder / "keep.sql"), "previous copy");
  }

  auto [missingFolder, err] = HttpDownloadFile({.url = server.URL("/files/x.sql")}, dir.path() / "absent");
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(HttpDownloadTest, ReportsProgressUpToTheFullSizeAndReplacesAnOldCopy) {
  ScratchDir dir;
  LocalServer server(downloadRoutes);
  fs::path folder = dir.path() / "dl";
  WriteFile(folder / "pkg.rar", "old version");

  std::uint64_t lastDone = 0;
  std::uint64_t lastTotal = 0;
  bool wentBackwards = false;
  HttpRequest request{.url = server.URL("/big/pkg.rar")};
  request.progress = [&](std::uint64_t done, std::uint64_t total) {
    wentBackwards = wentBackwards || done < lastDone;
    lastDone = done;
    lastTotal = total;
    return true;
  };
  auto [download, err] = HttpDownloadFile(request, folder);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(wentBackwards);
  EXPECT_EQ(lastDone, kBigSize);
  EXPECT_EQ(lastTotal, kBigSize);
  EXPECT_EQ(download.path, folder / "pkg.rar");
  EXPECT_EQ(ReadFile(folder / "pkg.rar"), std::string(kBigSize, 'b'));
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"pkg.rar"});
}

// ---------------------------------------------------------------------------
// onStatus

// Records every onStatus call together with the body bytes that progress had
// reported by then (0 when the call came before the body).
struct StatusRecorder {
  std::vector<std::string> lines;
  std::uint64_t doneAtStatus = 0;
  std::uint64_t lastDone = 0;

  void Attach(HttpRequest& request) {
    request.progress = [this](std::uint64_t done, std::uint64_t) {
      lastDone = done;
      return true;
    };
    request.onStatus = [this](const std::string& line) {
      lines.push_back(line);
      doneAtStatus = lastDone;
    };
  }
};

constexpr size_t kStatusBodySize = 256 * 1024;

std::atomic<bool> sentContinue{false};

void statusRoutes(httplib::Server& s, LocalServer&) {
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kStatusBodySize, 'b'), "application/octet-stream");
  });
  s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/big"); });
  s.Get("/moved-twice", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved"); });
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.Post("/continue", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.body, "text/plain");
  });
  s.set_expect_100_continue_handler([](const httplib::Request&, httplib::Response&) {
    sentContinue = true;
    return 100;  // "HTTP/1.1 100 Continue" goes ahead of the reply
  });
  // The head, then the connection closes before the first body byte.
  s.Get("/head-only", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  });
}

TEST(HttpStatusCallbackTest, CalledOnceWithTheFinalReplysStatusBeforeItsBody) {
  LocalServer server(statusRoutes);
  struct Case {
    std::string method, target;
    bool followRedirects;
    HttpHeaders headers;
    std::string statusLine;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"GET", "/big", false, {}, "200 OK", false},
      {"GET", "/moved-twice", true, {}, "200 OK", false},
      {"GET", "/moved", false, {}, "302 Found", false},  // not followed: the final reply
      {"GET", "/empty", false, {}, "204 No Content", false},
      {"HEAD", "/big", false, {}, "200 OK", false},
      {"POST", "/continue", false, {{"Expect", "100-continue"}}, "200 OK", false},
      {"GET", "/head-only", false, {}, "200 OK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpRequest request{.method = c.method, .url = server.URL(c.target), .headers = c.headers,
                        .followRedirects = c.followRedirects};
    if (c.method == "POST") request.body = "payload";
    StatusRecorder recorder;
    recorder.Attach(request);
    auto [reply, err] = HttpSend(request);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    EXPECT_EQ(recorder.lines, std::vector<std::string>{c.statusLine});
    EXPECT_EQ(recorder.doneAtStatus, 0u);
    if (c.method == "POST") {
      EXPECT_TRUE(sentContinue);
    }
    if (c.target == "/big" && c.method == "GET") {
      EXPECT_EQ(recorder.lastDone, kStatusBodySize);
    }
  }
}

TEST(HttpStatusCallbackTest, DownloadsReportTheFinalStatusAndNoReplyMeansNoCall) {
  ScratchDir dir;
  LocalServer server(downloadRoutes);
  {
    HttpRequest request{.url = server.URL("/redirect/real.sql"), .timeLimit = 0ms};
    StatusRecorder recorder;
    recorder.Attach(request);
    auto [download, err] = HttpDownloadFile(request, dir.path());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(recorder.lines, std::vector<std::string>{"200 OK"});
    EXPECT_EQ(recorder.doneAtStatus, 0u);
    EXPECT_EQ(recorder.lastDone, std::string("content of /files/real.sql").size());
  }
  {
    HttpRequest request{.url = server.URL("/status404/x.sql")};
    StatusRecorder recorder;
    recorder.Attach(request);
    auto [download, err] = HttpDownloadFile(request, dir.path());
    EXPECT_TRUE(err);
    EXPECT_EQ(recorder.lines, std::vector<std::string>{"404 Not Found"});
  }

  std::string refused = "http://127.0.0.1:" + std::to_string(tenvo::testing::ClosedLoopbackPort()) + "/x.sql";
  {
    HttpRequest request{.url = refused};
    StatusRecorder recorder;
    recorder.Attach(request);
    EXPECT_TRUE(HttpSend(request).err);
    EXPECT_TRUE(HttpDownloadFile(request, dir.path()).err);
    EXPECT_TRUE(recorder.lines.empty());
  }
  {
    // A followed redirect whose target refuses: the redirect is no final reply.
    LocalServer redirecting([&](httplib::Server& s, LocalServer&) {
      s.Get("/go", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(refused); });
    });
    HttpRequest request{.url = redirecting.URL("/go"), .followRedirects = true};
    StatusRecorder recorder;
    recorder.Attach(request);
    EXPECT_TRUE(HttpSend(request).err);
    EXPECT_TRUE(recorder.lines.empty());
  }
}

// ---------------------------------------------------------------------------
// Bounds: what a peer on a bad day sends

using tenvo::testing::RawPeer;

std::string head(const std::string& lines) { return "HTTP/1.1 200 OK\r\n" + lines + "\r\n"; }

TEST(HttpLimitsTest, ABodyMustBeWholeAndWithinItsBound) {
  const std::string body(300, 'x');
  const std::string chunked = "12c\r\n" + body + "\r\n0\r\n\r\n";  // 0x12c = 300
  struct Case {
    const char* what;
    std::string reply;
    bool framingRequired;
    const char* error;  // nullptr: a whole reply
  };
  const Case cases[] = {
      {"length", head("Content-Length: 300\r\n") + body, true, nullptr},
      {"chunked", head("Transfer-Encoding: chunked\r\n") + chunked, true, nullptr},
      {"ended by the close", head("Connection: close\r\n") + body, true, "no length and no chunked framing"},
      {"ended by the close, framing not asked for", head("Connection: close\r\n") + body, false, nullptr},
      {"chunks without their end", head("Transfer-Encoding: chunked\r\n") + "12c\r\n" + body, true, ""},
      {"length not reached", head("Content-Length: 400\r\n") + body, true, ""},
      {"announced over the bound", head("Content-Length: 5000\r\n") + body, true,
       "the reply announces 5000 bytes, more than the limit of 1000"},
      {"sent over the bound", head("Transfer-Encoding: chunked\r\n") + "12c\r\n" + body + "\r\n12c\r\n" + body +
                                  "\r\n12c\r\n" + body + "\r\n12c\r\n" + body + "\r\n0\r\n\r\n",
       true, "the reply is larger than the limit of 1000 bytes"},
      {"no length, over the bound", head("Connection: close\r\n") + std::string(5000, 'y'), false,
       "the reply is larger than the limit of 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer([&](const std::string&) { return RawPeer::Answer{c.reply}; });
    HttpRequest request;
    request.url = peer.URL("/reply");
    request.maxBodyBytes = 1000;
    request.requireFramedBody = c.framingRequired;
    auto [reply, err] = HttpSend(request);
    if (c.error == nullptr) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(reply.body, body);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::HasSubstr(c.error));
  }
}

TEST(HttpLimitsTest, APeerTooSlowIsGivenUpWithoutAnOverallLimit) {
  struct Case {
    const char* what;
    RawPeer::Answer answer;
  };
  const Case cases[] = {
      {"no reply at all", {"", true}},
      {"ten bytes of the body, then nothing", {head("Content-Length: 1000\r\n") + "0123456789", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer([&](const std::string&) { return c.answer; });
    ScratchDir dir;
    HttpRequest request;
    request.url = peer.URL("/package.rar");
    request.timeLimit = 0ms;
    request.lowSpeedBytes = 100;
    request.lowSpeedTime = 1s;
    auto [got, err] = HttpDownloadFile(request, dir.path());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::HasSubstr("too slow")) << err.Text();
    EXPECT_TRUE(filesIn(dir.path()).empty());
  }
}

TEST(HttpLimitsTest, ADiskThatCannotTakeTheDataIsAnErrorThatSaysWhy) {
  // A file size limit makes the disk refuse like a full one: the write fails
  // (EFBIG here, ENOSPC on a full disk) and the signal it would raise is ignored.
  RawPeer peer([](const std::string&) {
    return RawPeer::Answer{head("Content-Length: 200000\r\n") + std::string(200000, 'd')};
  });
  ScratchDir dir;
  HttpRequest request;
  request.url = peer.URL("/package.exe");
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 10000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto [got, err] = HttpDownloadFile(request, dir.path());
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("cannot write the downloaded data: File too large")) << err.Text();
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

// A TLS peer (certificate for 127.0.0.1 by the tests' CA) that redirects.
struct TlsContext {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  TlsContext() {
    const auto& certs = tenvo::testing::TestCerts::Get();
    SSL_CTX_use_certificate_chain_file(ctx, certs.File("localhost.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, certs.File("localhost.key").c_str(), SSL_FILETYPE_PEM);
  }
  ~TlsContext() { SSL_CTX_free(ctx); }
};

TEST(HttpLimitsTest, WhatBeganOverTlsIsNotRedirectedToPlainHttp) {
  ASSERT_EQ(tenvo::testing::TestCerts::Get().Error(), "");
  RawPeer plain([](const std::string&) {
    return RawPeer::Answer{head("Content-Length: 5\r\nConnection: close\r\n") + "plain"};
  });
  TlsContext tls;
  std::string nextHop;
  RawPeer secure(
      [&](const std::string& request) {
        if (request.rfind("GET /secure ", 0) == 0) {
          return RawPeer::Answer{head("Content-Length: 6\r\nConnection: close\r\n") + "secure"};
        }
        return RawPeer::Answer{"HTTP/1.1 302 Found\r\nLocation: " + nextHop +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
      },
      tls.ctx);

  HttpRequest request;
  request.followRedirects = true;
  request.caFile = tenvo::testing::TestCerts::Get().File("ca.pem").string();
  request.url = secure.URL("/start");

  nextHop = secure.URL("/secure");
  auto [same, sameErr] = HttpSend(request);
  ASSERT_FALSE(sameErr) << sameErr.Text();
  EXPECT_EQ(same.body, "secure");

  nextHop = plain.URL("/file");
  auto [down, downErr] = HttpSend(request);
  ASSERT_TRUE(downErr);
  EXPECT_EQ(plain.answered(), 0);

  // From plain http a redirect may go either way.
  RawPeer plainStart([&](const std::string&) {
    return RawPeer::Answer{"HTTP/1.1 302 Found\r\nLocation: " + plain.URL("/file") +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  });
  request.url = plainStart.URL("/start");
  auto [plainReply, plainErr] = HttpSend(request);
  ASSERT_FALSE(plainErr) << plainErr.Text();
  EXPECT_EQ(plainReply.body, "plain");
}

TEST(HttpLimitsTest, URLsAreShownWithoutCredentialsAndQuery) {
  const struct {
    const char* url;
    const char* shown;
    const char* host;
  } cases[] = {
      {"http://user:pw@host.example:8080/p/a.rar?token=abc#f", "http://host.example:8080/p/a.rar", "host.example"},
      {"https://cdn.example/a.rar", "https://cdn.example/a.rar", "cdn.example"},
      {"https://u@[::1]:9/x?y", "https://[::1]:9/x", "[::1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.url), c.shown);
    EXPECT_EQ(URLHost(c.url), c.host);
  }
}

}  // namespace
}  // namespace tenvo::util
