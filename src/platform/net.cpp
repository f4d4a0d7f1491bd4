#include "platform/platform.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tenvo::platform {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kBadSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
std::string lastSocketError() {
  char buf[256] = {0};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 WSAGetLastError(), 0, buf, sizeof buf, nullptr);
  return buf;
}
#else
using Socket = int;
constexpr Socket kBadSocket = -1;
void closeSocket(Socket s) { close(s); }
std::string lastSocketError() { return std::strerror(errno); }
#endif

}  // namespace

void SetListenSocketOptions(intptr_t socket) {
  int yes = 1;
#ifdef _WIN32
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

std::string ProbeListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) return std::string("lookup ") + host + ": " + gai_strerror(rc);

  std::string error = "no usable address";
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    Socket s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == kBadSocket) {
      error = "socket: " + lastSocketError();
      continue;
    }
    SetListenSocketOptions(static_cast<intptr_t>(s));
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      error = "bind: " + lastSocketError();
      closeSocket(s);
      continue;
    }
    if (::listen(s, 1) != 0) {
      error = "listen: " + lastSocketError();
      closeSocket(s);
      continue;
    }
    closeSocket(s);
    error.clear();
    break;
  }
  freeaddrinfo(result);
  return error;
}

}  // namespace tenvo::platform
