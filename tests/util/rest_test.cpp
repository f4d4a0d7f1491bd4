/*
 * Runs RestServiceURL and RestGet, the latter mostly against an in-process HTTP server, and checks
 * the RestEnvelope that comes back. Routes are registered first, the server's port then goes into
 * the URLs, and RestGet is called last. Handlers run on the server's threads, so what they record
 * is shared through a mutex, and the objects they capture by reference are declared before the
 * server in order to outlive it.
 */
#include "util/rest.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "util/local_server.h"
#include "util/settings.h"

namespace tenvo::util {
namespace {

using tenvo::testing::LocalServer;

// A token shaped like the production one: a JWT of 471 characters.
std::string jwtLikeToken() {
  // The parts are filled to fixed lengths: 21 characters plus 18 repeats of 23 make 435, cut back
  // to 428; the dot makes 429, and seven repeats of 6 reach 471 exactly.
  std::string token = "eyJhbGciOiJIUzI1NiJ9.";
  while (token.size() < 428) token += "eyJ0ZW5hbnQiOiJ0ZXN0In0";
  token.resize(428);
  token += ".";
  while (token.size() < 471) token += "Sig-_x";
  token.resize(471);
  return token;
}

// Every test runs with settings of its own and a known token.
class RestTest : public ::testing::Test {
 protected:
  void SetUp() override { settings.RestToken = token_; }

  const std::string token_ = jwtLikeToken();
  Settings settings;
};

// What the service saw of the requests that reached it.
struct Seen {
  // Guards the members below: Record writes them on a server thread while the test reads them on
  // its own.
  std::mutex mu;
  std::vector<std::string> targets;
  // These describe the latest request, while targets grows with each one. After a redirect they
  // show what the final hop received.
  std::string method, contentType, authorization;
  // Reveals a header sent twice, which reading a single value would hide.
  size_t authorizationCount = 0;

  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    method = req.method;
    contentType = req.get_header_value("Content-Type");
    authorization = req.get_header_value("Authorization");
    authorizationCount = req.get_header_value_count("Authorization");
  }
};

// The /reg-rest prefix goes in front of the path for the REST base but not for the debug base.
TEST_F(RestTest, ServiceURLUsesTheRestBaseOrTheDebugBase) {
  settings.RestBaseURL = "https://rest.example.com";
  settings.DebugRestBaseURL = "http://127.0.0.1:8088";
  EXPECT_EQ(RestServiceURL(settings, "/api/sql/download?start=2.2.1&end=2.3.0", false),
            "https://rest.example.com/reg-rest/api/sql/download?start=2.2.1&end=2.3.0");
  EXPECT_EQ(RestServiceURL(settings, "/api/v1/client-app-version?tenantcode=T01", true),
            "http://127.0.0.1:8088/api/v1/client-app-version?tenantcode=T01");
}

TEST_F(RestTest, SendsTheHeadersExactlyAndFollowsRedirects) {
  Seen seen;
  // Declared after seen because destruction runs in reverse: the server's thread is joined before
  // seen goes away.
  LocalServer server([&](httplib::Server& s, LocalServer&) {
    auto reply = [&](const httplib::Request& req, httplib::Response& res) {
      seen.Record(req);
      res.set_content(R"({"code":0,"msg":"","data":{"sqlAmount":1}})", "application/json");
    };
    s.Get("/reg-rest/api/sql/download", reply);
    s.Get("/api/sql/download", reply);
    s.Get("/old/api/sql/download", [&](const httplib::Request& req, httplib::Response& res) {
      seen.Record(req);
      // Carries over what follows the '?', here start=2.2.1&end=2.3.0. The location names no host,
      // so the client must resolve it against the server it asked.
      res.set_redirect("/reg-rest/api/sql/download?" + req.target.substr(req.target.find('?') + 1));
    });
  });
  settings.RestBaseURL = server.URL("");
  settings.DebugRestBaseURL = server.URL("");

  struct Case {
    std::string url;
    std::vector<std::string> targets;
  };
  const std::string path = "/api/sql/download?start=2.2.1&end=2.3.0";
  const std::vector<Case> cases = {
      {RestServiceURL(settings, path, false), {"/reg-rest" + path}},
      {RestServiceURL(settings, path, true), {path}},
      {server.URL("/old" + path), {"/old" + path, "/reg-rest" + path}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    {
      // The inner scope releases the lock before RestGet; held any longer, it would block the
      // handler in Record while the test waits for the reply.
      std::lock_guard lock(seen.mu);
      seen.targets.clear();
    }
    RestEnvelope env = RestGet(settings, c.url);
    ASSERT_EQ(env.failure, RestFailure::kNone) << env.err.Text();
    EXPECT_FALSE(env.err);
    EXPECT_EQ(env.code, 0);
    EXPECT_EQ(env.data, nlohmann::json::parse(R"({"sqlAmount":1})"));
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.targets, c.targets);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.contentType, "application/json;charset=utf-8");
    EXPECT_EQ(seen.authorizationCount, 1u);
    EXPECT_EQ(seen.authorization, token_);  // whole, no "Bearer" in front
  }
}

// The service answers every /reply/<n> with bodies[n] and statuses[n].
struct Replies {
  std::vector<int> statuses;
  std::vector<std::string> bodies;
};

// The route keeps a reference to replies, so the caller fills it before starting the server and
// keeps it alive until the server has stopped. The digits are the index into both vectors:
// /reply/3 answers with statuses[3] and bodies[3].
void replyRoutes(httplib::Server& s, const Replies& replies) {
  s.Get(R"(/reply/(\d+))", [&replies](const httplib::Request& req, httplib::Response& res) {
    size_t n = std::stoul(req.matches[1].str());
    res.status = replies.statuses[n];
    res.set_content(replies.bodies[n], "application/json");
  });
}

// A status of 500 or 404 is no failure as long as the body is an envelope. Missing and null
// members read alike: code 0, empty msg, null data.
TEST_F(RestTest, ReadsTheEnvelopeWhateverTheHTTPStatus) {
  struct Case {
    int status;
    std::string body;
    // Needs 64 bits: the 4294967296 below is one more than an unsigned 32-bit integer holds.
    int64_t code;
    std::string msg;
    nlohmann::json data;
  };
  const std::string batch = R"({"maxSqlVer":"1.0.2","sqlAmount":2,"vers":[{"url":"http://h/1.sql"}]})";
  const std::vector<Case> cases = {
      {200, R"({"code":0,"msg":"","data":)" + batch + "}", 0, "", nlohmann::json::parse(batch)},
      // data as JSON text that holds the batch: handed on as that text
      {200, R"({"code":0,"msg":"","data":)" + nlohmann::json(batch).dump() + "}", 0, "", nlohmann::json(batch)},
      {200, R"({"code":0,"data":[{"id":1},{"id":2}]})", 0, "", nlohmann::json::parse(R"([{"id":1},{"id":2}])")},
      {500, R"({"code":500,"msg":"版本不存在"})", 500, "版本不存在", nullptr},
      {404, "{}", 0, "", nullptr},
      {200, R"({"code":null,"msg":null,"data":null})", 0, "", nullptr},
      {200, R"({"code":4294967296,"msg":"wide"})", 4294967296, "wide", nullptr},
  };
  Replies replies;
  for (const Case& c : cases) {
    replies.statuses.push_back(c.status);
    replies.bodies.push_back(c.body);
  }
  LocalServer server([&](httplib::Server& s, LocalServer&) { replyRoutes(s, replies); });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    RestEnvelope env = RestGet(settings, server.URL("/reply/" + std::to_string(i)));
    ASSERT_EQ(env.failure, RestFailure::kNone) << env.err.Text();
    EXPECT_FALSE(env.err);
    EXPECT_EQ(env.code, c.code);
    EXPECT_EQ(env.msg, c.msg);
    EXPECT_EQ(env.data, c.data);
  }
}

TEST_F(RestTest, BodiesThatAreNotTheEnvelopeAreParseFailures) {
  // These range from text that is not JSON, through valid JSON that is not an object, to objects
  // whose code or msg does not fit. 1e999 overflows a double. A bare null is refused, though a
  // null member is accepted.
  const std::vector<std::string> bodies = {
      "<html><body>Bad Gateway</body></html>",
      "",
      "[1,2]",
      R"("text")",
      "null",
      R"({"code":0,"msg":"")",                   // cut short
      R"({"code":0,"msg":")" + token_,           // a string that never ends, holding the token
      R"({"code":"0","msg":""})",
      R"({"code":1.5})",
      R"({"code":18446744073709551615})",        // beyond 64-bit signed
      R"({"code":1e999})",
      R"({"msg":3})",
      R"({"msg":"decoded first","code":"x"})",  // nothing decoded before the failure is kept
  };
  Replies replies;
  for (const std::string& body : bodies) {
    replies.statuses.push_back(200);
    replies.bodies.push_back(body);
  }
  LocalServer server([&](httplib::Server& s, LocalServer&) { replyRoutes(s, replies); });
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i].substr(0, 60));
    RestEnvelope env = RestGet(settings, server.URL("/reply/" + std::to_string(i)));
    EXPECT_EQ(env.failure, RestFailure::kParse);
    ASSERT_TRUE(env.err);
    // JSON parsers often quote the text they failed on, and one body holds the token, so a message
    // passed on unchanged could leak it. Searching for the first 40 characters also finds a token
    // quoted in shortened form.
    EXPECT_EQ(env.err.Text().find(token_.substr(0, 40)), std::string::npos) << env.err.Text();
    EXPECT_EQ(env.code, -1);
    EXPECT_EQ(env.msg, "");
    EXPECT_TRUE(env.data.is_null());
  }
}

TEST_F(RestTest, TransportFailuresAreToldApartByStage) {
  std::string refused = "http://127.0.0.1:" + std::to_string(tenvo::testing::ClosedLoopbackPort());
  Seen seen;
  LocalServer server([&](httplib::Server& s, LocalServer&) {
    s.Get("/to-refused", [&](const httplib::Request& req, httplib::Response& res) {
      seen.Record(req);
      // The first hop succeeds and the second cannot connect, which still counts as kSend.
      res.set_redirect(refused + "/api");
    });
    // Content-Length promises more than is sent.
    s.Get("/short", [&](const httplib::Request& req, httplib::Response& res) {
      seen.Record(req);
      res.set_content_provider(100000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
        // The call at offset 0 sends 1027 bytes, 27 of JSON and 1000 of x. The next one, at offset
        // 1027, returns false and ends the response with 98973 promised bytes unsent.
        if (offset > 0) return false;
        std::string piece = R"({"code":0,"msg":"","data":")" + std::string(1000, 'x');
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    // The head arrives, the body never does.
    s.Get("/head-only", [&](const httplib::Request& req, httplib::Response& res) {
      seen.Record(req);
      res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
    });
  });

  struct Case {
    std::string url;
    RestFailure failure;
  };
  // The kBuild URLs cannot be made into a request: no scheme, a scheme other than HTTP, a port
  // above 65535, no host. A body cut off in transit is kRead, not kParse, although the text
  // received would not parse either.
  const std::vector<Case> cases = {
      {"not a url", RestFailure::kBuild},
      {"ftp://127.0.0.1/api/sql/download", RestFailure::kBuild},
      {"http://127.0.0.1:99999/api", RestFailure::kBuild},
      {"http://", RestFailure::kBuild},
      {refused + "/reg-rest/api/sql/download?start=1&end=2", RestFailure::kSend},
      {server.URL("/to-refused"), RestFailure::kSend},
      {server.URL("/short"), RestFailure::kRead},
      {server.URL("/head-only"), RestFailure::kRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RestEnvelope env = RestGet(settings, c.url);
    EXPECT_EQ(env.failure, c.failure);
    ASSERT_TRUE(env.err);
    EXPECT_EQ(env.err.Text().find(token_.substr(0, 40)), std::string::npos) << env.err.Text();
    EXPECT_EQ(env.code, -1);
    EXPECT_EQ(env.msg, "");
    EXPECT_TRUE(env.data.is_null());
  }
  // Each failure past the build stage did reach the service first.
  std::lock_guard lock(seen.mu);
  // The order is that of the cases, and a repeated request would show up as an extra entry.
  EXPECT_EQ(seen.targets, (std::vector<std::string>{"/to-refused", "/short", "/head-only"}));
}

}  // namespace
}  // namespace tenvo::util
