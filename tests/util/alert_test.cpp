#include "util/alert.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "util/settings.h"

namespace tenvo::util {
namespace {

using namespace std::chrono_literals;

constexpr char kRelayPath[] = "/workwx-rest/api/send-msg-to-chat";
constexpr char kChatID[] = "12345678901234567890";

// A stand-in for the vendor's relay on a loopback port. It records the last
// request; with stall set it holds every request until Release() (or at most
// ten seconds), as a relay that does not answer.
class Relay {
 public:
  explicit Relay(int status = 200, bool stall = false) {
    server_.Post(kRelayPath, [this, status, stall](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        body_ = req.body;
        contentType_ = req.get_header_value("Content-Type");
        authorization_ = req.get_header_value("Authorization");
        ++requests_;
      }
      if (stall) {
        for (int i = 0; i < 1000 && !released_; ++i) std::this_thread::sleep_for(10ms);
      }
      answered_ = true;
      res.status = status;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Relay() {
    Release();
    server_.stop();
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return Base() + kRelayPath; }
  void Release() { released_ = true; }
  bool Answered() const { return answered_; }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string ContentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }
  std::string Authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::string body_, contentType_, authorization_;
  int requests_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<bool> answered_{false};
  int port_ = 0;
  std::thread thread_;
};

// A token of the production shape: a JWT of 471 characters.
std::string fakeToken() {
  std::string token = "eyJhbGciOiJIUzI1NiJ9.";
  while (token.size() < 471) token += "abcdefghij";
  token.resize(471);
  return token;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(AlertTest, ChatMsgIsCompactJsonWithChatIDFirst) {
  struct Case {
    ChatMsg msg;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"1", "2"}, R"({"chatID":"1","content":"2"})"},
      {{kChatID, "同步失败：\"T_ROOM\"\n\t\\end"}, std::string(R"({"chatID":")") + kChatID +
                                                     R"(","content":"同步失败：\"T_ROOM\"\n\t\\end"})"},
      {{"", ""}, R"({"chatID":"","content":""})"},
      {{"9", "bad \xff byte"}, "{\"chatID\":\"9\",\"content\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChatMsgJSON(c.msg), c.json);
  }
}

TEST(AlertTest, PostsTheChatMsgWithBothHeaders) {
  Relay relay;
  const std::string token = fakeToken();
  const std::string content = "----客户本地库版本状态异常：升级中，租户：A001 分店:7 请及时处理！";
  Error err = SendMsgToWorkWx(kChatID, content, relay.URL(), token);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(relay.Body(), ChatMsgJSON({kChatID, content}));
  EXPECT_EQ(relay.ContentType(), "application/json;charset=utf-8");
  EXPECT_EQ(relay.Authorization(), token);
}

TEST(AlertTest, AnyReplyStatusCountsAsDelivered) {
  for (int status : {400, 401, 404, 500, 503}) {
    Relay relay(status);
    Error err = SendMsgToWorkWx(kChatID, "x", relay.URL(), "token");
    EXPECT_FALSE(err) << status << ": " << err.Text();
    EXPECT_EQ(relay.Requests(), 1);
  }
}

TEST(AlertTest, NoReplyWithinTheTimeLimitOrNoRequestIsAnError) {
  const std::string token = fakeToken();
  {
    Relay relay(200, /*stall=*/true);
    auto start = std::chrono::steady_clock::now();
    Error err = SendMsgToWorkWx(kChatID, "x", relay.URL(), token, 300ms);
    EXPECT_TRUE(err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_FALSE(relay.Answered());
    EXPECT_EQ(err.Text().find(token), std::string::npos);
  }
  for (const std::string url : {"", "relay.invalid/send", "http://exa mple.com/x", "http://127.0.0.1:99999/"}) {
    Error err = SendMsgToWorkWx(kChatID, "x", url, token);
    EXPECT_TRUE(err) << url;
    EXPECT_EQ(err.Text().find(token), std::string::npos) << err.Text();
  }
}

TEST(AlertTest, PostAlertSendsToTheConfiguredRelayWithoutWaiting) {
  Relay relay(200, /*stall=*/true);
  const std::string token = fakeToken();
  Settings settings;
  settings.RestBaseURL = relay.Base();
  settings.RestToken = token;

  PostAlert(settings, kChatID, "同步异常");
  // The relay holds the request until released, so a caller that waited for
  // the reply would still be inside PostAlert.
  EXPECT_FALSE(relay.Answered());
  ASSERT_TRUE(waitFor([&] { return relay.Requests() == 1; }, 10s));
  EXPECT_EQ(relay.Body(), ChatMsgJSON({kChatID, "同步异常"}));
  EXPECT_EQ(relay.Authorization(), token);
  EXPECT_EQ(AlertsInFlight(), 1);

  relay.Release();
  EXPECT_TRUE(waitFor([] { return AlertsInFlight() == 0; }, 10s));
  EXPECT_TRUE(relay.Answered());
}

// At exit, alerts still waiting for the relay are aborted and their threads
// have left libcurl before static clean-up goes on. The child process registers
// its own at-exit check before the first alert, so that the check runs after
// the alert module's exit drain and fails the exit status if an alert is still
// in flight. A crash or hang at exit fails as a signal instead of status 0.
void exitWhileAlertInFlight() {
#ifndef _WIN32
  alarm(20);  // a hang at exit ends as SIGALRM, not as a passing test
#endif
  std::atexit([] {
    if (AlertsInFlight() != 0) std::_Exit(3);
  });
  auto* relay = new Relay(200, /*stall=*/true);  // never destroyed: exit() skips it
  Settings settings;
  settings.RestBaseURL = relay->Base();
  settings.RestToken = fakeToken();
  PostAlert(settings, kChatID, "still sending at exit");
  if (!waitFor([&] { return relay->Requests() == 1; }, 10s)) std::_Exit(4);
  std::exit(0);
}

TEST(AlertDeathTest, ExitWhileAnAlertIsInFlightEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(exitWhileAlertInFlight(), ::testing::ExitedWithCode(0), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
}  // namespace tenvo::util
