#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/system_error.h"
#else
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tenvo::platform {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kBadSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
int lastSocketErrno() { return WSAGetLastError(); }
std::string socketErrorText(int code) { return SystemErrorText(static_cast<unsigned long>(code)); }
constexpr int kAddressNotLocal = WSAEADDRNOTAVAIL;
constexpr int kInterrupted = WSAEINTR;
constexpr int kSendFlags = 0;
int pollSockets(pollfd* fds, int timeoutMs) { return WSAPoll(fds, 1, timeoutMs); }
#else
using Socket = int;
constexpr Socket kBadSocket = -1;
void closeSocket(Socket s) { close(s); }
int lastSocketErrno() { return errno; }
std::string socketErrorText(int code) { return std::strerror(code); }
constexpr int kAddressNotLocal = EADDRNOTAVAIL;
constexpr int kInterrupted = EINTR;
// A peer that went away must not end the process with SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
int pollSockets(pollfd* fds, int timeoutMs) { return poll(fds, 1, timeoutMs); }
#endif

Socket asSocket(intptr_t s) { return static_cast<Socket>(s); }

}  // namespace

void SetListenSocketOptions(intptr_t socket) {
  int yes = 1;
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let a second socket bind the port of a live
  // listener, and it must not be set at all: exclusive use refuses any later
  // bind of the address, from this program or another. The price: after a
  // listener closes, the port may stay taken until the connections it
  // accepted have ended.
  setsockopt(asSocket(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
#else
  setsockopt(asSocket(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

bool Ipv6Available() {
  Socket s = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (s == kBadSocket) return false;
  closeSocket(s);
  return true;
}

ListenProbe ProbeListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) return {std::string("lookup ") + host + ": " + gai_strerror(rc), true};

  ListenProbe probe{"no usable address", true};
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    Socket s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == kBadSocket) {
      probe = {"socket: " + socketErrorText(lastSocketErrno()), false};
      continue;
    }
    SetListenSocketOptions(static_cast<intptr_t>(s));
    if (ai->ai_family == AF_INET6) {
      // As the HTTP service listens: one socket for IPv6 and IPv4 alike, so
      // that a copy holding the IPv4 port is seen too.
      int no = 0;
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
    }
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      const int code = lastSocketErrno();
      probe = {"bind: " + socketErrorText(code), code == kAddressNotLocal};
      closeSocket(s);
      continue;
    }
    if (::listen(s, 1) != 0) {
      probe = {"listen: " + socketErrorText(lastSocketErrno()), false};
      closeSocket(s);
      continue;
    }
    closeSocket(s);
    probe = {};
    break;
  }
  freeaddrinfo(result);
  return probe;
}

SocketWait WaitSocket(intptr_t socket, bool forWrite, int timeoutMs) {
  pollfd fd{};
  fd.fd = asSocket(socket);
  fd.events = forWrite ? POLLOUT : POLLIN;
  for (;;) {
    int rc = pollSockets(&fd, timeoutMs);
    if (rc > 0) return SocketWait::kReady;  // readable, writable, or hung up: the next call tells
    if (rc == 0) return SocketWait::kTimeout;
    if (lastSocketErrno() != kInterrupted) return SocketWait::kError;
  }
}

int64_t ReceiveSome(intptr_t socket, char* buf, size_t n) {
  for (;;) {
#ifdef _WIN32
    int got = ::recv(asSocket(socket), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
#else
    ssize_t got = ::recv(asSocket(socket), buf, n, 0);
#endif
    if (got >= 0 || lastSocketErrno() != kInterrupted) return got < 0 ? -1 : got;
  }
}

int64_t SendSome(intptr_t socket, const char* buf, size_t n) {
  for (;;) {
#ifdef _WIN32
    int sent = ::send(asSocket(socket), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), kSendFlags);
#else
    ssize_t sent = ::send(asSocket(socket), buf, n, kSendFlags);
#endif
    if (sent >= 0 || lastSocketErrno() != kInterrupted) return sent < 0 ? -1 : sent;
  }
}

bool SocketAddress(intptr_t socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(asSocket(socket), sa, &len) : ::getsockname(asSocket(socket), sa, &len)) != 0) {
    return false;
  }
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  ip = host;
  port = std::atoi(service);
  return true;
}

void WidenListenBacklog(intptr_t socket, int backlog) {
  // Linux takes a second listen() as a new queue length; Windows keeps the
  // first one and ignores this.
  ::listen(asSocket(socket), backlog);
}

void ShutdownSend(intptr_t socket) {
#ifdef _WIN32
  ::shutdown(asSocket(socket), SD_SEND);
#else
  ::shutdown(asSocket(socket), SHUT_WR);
#endif
}

void CloseSocket(intptr_t socket) {
#ifdef _WIN32
  ::shutdown(asSocket(socket), SD_BOTH);
#else
  ::shutdown(asSocket(socket), SHUT_RDWR);
#endif
  closeSocket(asSocket(socket));
}

std::optional<std::array<uint8_t, 16>> ParseIPAddress(const std::string& text) {
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace tenvo::platform
