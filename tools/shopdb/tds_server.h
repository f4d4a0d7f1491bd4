// The TDS listener: accepts clients on a loopback port and serves each on a
// thread of its own (see tds_session.h for what a session speaks).
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shopdb/tds_session.h"
#include "util/error.h"

namespace tenvo::shopdb::tds {

class Server {
 public:
  // Binds host:port (port 0 picks a free one) and listens.
  static Result<std::unique_ptr<Server>> Listen(EndpointConfig config, const std::string& host, int port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }

  // Accepts clients until stopFd becomes readable, then closes the listener,
  // ends every connection (rolling back what they left open) and returns.
  void Serve(int stopFd);

 private:
  struct Client {
    int fd = -1;
    int id = 0;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Server(EndpointConfig config, int listenFd, int port)
      : config_(std::move(config)), listenFd_(listenFd), port_(port) {}
  void accept();
  void reap(bool all);

  EndpointConfig config_;
  int listenFd_;
  int port_;
  int nextId_ = 1;
  std::mutex mu_;  // guards the clients' fds
  std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace tenvo::shopdb::tds
