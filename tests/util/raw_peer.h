// A peer on a loopback port that answers each connection with bytes the test
// writes out in full: what an HTTP library will not send on request (a body
// without length or chunks, a stall in the middle of a body, a redirect from
// TLS to plain HTTP). Connections are served one after the other.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tenvo::testing {

class RawPeer {
 public:
  struct Answer {
    std::string bytes;  // written as they are
    bool hold = false;  // then the connection stays open until the peer ends
  };
  // Called with the request's head (up to the blank line).
  using Reply = std::function<Answer(const std::string& head)>;

  // tls: a server context (certificate and key loaded) to speak TLS, else plain.
  explicit RawPeer(Reply reply, SSL_CTX* tls = nullptr) : reply_(std::move(reply)), tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RawPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string URL(const std::string& target) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + target;
  }
  int port() const { return port_; }
  // Requests answered so far.
  int answered() const { return answered_.load(); }

 private:
  // Waits until fd is readable or the peer ends; false when it ends.
  bool readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void run() {
    while (readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!(ssl && SSL_pending(ssl) > 0) && !readable(fd)) break;
      const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      const Answer a = reply_(head.substr(0, head.find("\r\n\r\n")));
      size_t sent = 0;
      while (sent < a.bytes.size()) {
        const int n = ssl ? SSL_write(ssl, a.bytes.data() + sent, static_cast<int>(a.bytes.size() - sent))
                          : static_cast<int>(::send(fd, a.bytes.data() + sent, a.bytes.size() - sent, MSG_NOSIGNAL));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ++answered_;
      // Held: nothing more is sent until the peer ends; the client may close.
      while (a.hold && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) == 0) break;
      }
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  Reply reply_;
  SSL_CTX* tls_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace tenvo::testing
