#include "util/alert.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/http_client.h"
#include "util/settings.h"

namespace tenvo::util {

namespace {

constexpr auto kExitDrainLimit = std::chrono::seconds(2);
constexpr auto kExitDrainPoll = std::chrono::milliseconds(10);

// Plain atomics on purpose: they have no destructor, so a sender thread that is
// still running after the exit drain gave up finds them intact.
std::atomic<int> inFlight{0};
std::atomic<bool> exiting{false};

// Destroyed among the static objects at process exit. It is created only after
// libcurl's global initialisation (and with it OpenSSL's, which registers its
// own at-exit clean-up), so it is destroyed before either is torn down: it
// stops the transfers still running and gives their threads a bounded time to
// return from libcurl.
struct ExitDrain {
  ~ExitDrain() {
    exiting.store(true);
    auto deadline = std::chrono::steady_clock::now() + kExitDrainLimit;
    while (inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kExitDrainPoll);
    }
  }
};

void armExitDrain() {
  HttpGlobalInit();  // first, so that its clean-up is ordered after the drain
  static ExitDrain drain;
  (void)drain;
}

Error sendMsg(const std::string& chatID, const std::string& content, const std::string& relayURL,
              const std::string& authorization, std::chrono::milliseconds timeLimit) {
  HttpRequest request;
  request.method = "POST";
  request.url = relayURL;
  request.headers = {{"Content-Type", "application/json;charset=utf-8"}, {"Authorization", authorization}};
  request.body = ChatMsgJSON({chatID, content});
  request.timeLimit = timeLimit;
  request.abort = &exiting;
  // The reply is not looked at: any status means the relay has the alert.
  return HttpSend(request).err;
}

struct AlertJob {
  std::string chatID;
  std::string content;
  std::string relayURL;
  std::string authorization;
};

}  // namespace

std::string ChatMsgJSON(const ChatMsg& msg) {
  nlohmann::ordered_json body;
  body["chatID"] = msg.ChatID;
  body["content"] = msg.Content;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Error SendMsgToWorkWx(const std::string& chatID, const std::string& content, const std::string& relayURL,
                      const std::string& authorization, std::chrono::milliseconds timeLimit) {
  armExitDrain();
  inFlight.fetch_add(1);
  Error err;
  try {
    err = exiting.load() ? Error::New("the process is ending") : sendMsg(chatID, content, relayURL, authorization, timeLimit);
  } catch (const std::exception& e) {
    err = Error::New(std::string("alert not sent: ") + e.what());
  }
  inFlight.fetch_sub(1);
  return err;
}

void PostAlert(const Settings& settings, const std::string& chatID, const std::string& content) {
  armExitDrain();
  if (exiting.load()) return;
  // Counted before the thread exists, so that an exit right now still waits.
  inFlight.fetch_add(1);
  try {
    auto job = std::make_unique<AlertJob>(AlertJob{chatID, content, AlertRelayURL(settings), settings.RestToken});
    std::thread([job = std::move(job)]() mutable {
      std::unique_ptr<AlertJob> own = std::move(job);
      try {
        (void)sendMsg(own->chatID, own->content, own->relayURL, own->authorization, kAlertTimeLimit);
      } catch (...) {
        // Nobody reads an alert's outcome.
      }
      own.reset();
      inFlight.fetch_sub(1);
    }).detach();
  } catch (...) {
    // No thread (or no memory): the alert is dropped.
    inFlight.fetch_sub(1);
  }
}

int AlertsInFlight() { return inFlight.load(); }

}  // namespace tenvo::util
