// An in-process HTTP server on an ephemeral loopback port, for the tests of
// the HTTP client and of the calls built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace tenvo::testing {

// Serves the routes given for the lifetime of the object. Handlers that stall
// wait for Release(), which the destructor calls, so that stopping never hangs
// on them.
class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&, LocalServer&)>& routes) {
    routes(server_, *this);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    Release();
    server_.stop();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string URL(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  int port() const { return port_; }

  void Release() { released_ = true; }
  // Blocks a handler until Release() or at most ten seconds.
  void WaitForRelease() const {
    for (int i = 0; i < 1000 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  httplib::Server server_;
  std::atomic<bool> released_{false};
  int port_ = 0;
  std::thread thread_;
};

// A loopback port where nothing listens any more: a server bound it and is gone.
inline int ClosedLoopbackPort() {
  return LocalServer([](httplib::Server&, LocalServer&) {}).port();
}

}  // namespace tenvo::testing
