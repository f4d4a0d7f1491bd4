#include "shopdb/tds_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tenvo::shopdb::tds {

Result<std::unique_ptr<Server>> Server::Listen(EndpointConfig config, const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return {nullptr, Error::New("not an IPv4 address: " + host)};
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Error::New(std::string("socket: ") + std::strerror(errno))};
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    std::string why = std::strerror(errno);
    close(fd);
    return {nullptr, Error::New(host + ":" + std::to_string(port) + ": " + why)};
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {std::unique_ptr<Server>(new Server(std::move(config), fd, ntohs(addr.sin_port))), Error()};
}

Server::~Server() {
  if (listenFd_ >= 0) close(listenFd_);
  reap(true);
}

void Server::Serve(int stopFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogLine(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) accept();
    reap(false);
  }
  close(listenFd_);
  listenFd_ = -1;
  {
    // Ending a connection means shutting its socket: the session's next
    // read or write fails and it unwinds, closing its emulator connection.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : clients_) {
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
  }
  reap(true);
}

void Server::accept() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (config_.sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &config_.sendBuffer, sizeof config_.sendBuffer);
  auto client = std::make_unique<Client>();
  client->fd = fd;
  client->id = nextId_++;
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  LogLine("connection " + std::to_string(client->id) + " opened from " + ip + ":" +
          std::to_string(ntohs(peer.sin_port)));
  Client* c = client.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.push_back(std::move(client));
  }
  c->thread = std::thread([this, c] {
    {
      Session session(c->fd, c->id, config_);
      session.Run();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      close(c->fd);
      c->fd = -1;
    }
    LogLine("connection " + std::to_string(c->id) + " closed");
    c->done = true;
  });
}

void Server::reap(bool all) {
  std::list<std::unique_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

}  // namespace tenvo::shopdb::tds
