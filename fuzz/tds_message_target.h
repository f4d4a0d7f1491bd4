// What the emulator's TDS endpoint does with the bytes a client sends: any
// bytes as one client's whole conversation (PRELOGIN, LOGIN7, then SQL
// batches, RPC calls, transaction requests and ATTENTIONs, in packets) served
// by a Session over a socket pair, with the replies read and dropped. Shared
// by the fuzz target and the test that runs its corpus. The login the
// corpus's conversations use is sa / pw.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "fuzz/shopdb_scratch.h"
#include "shopdb/tds_session.h"

namespace tenvo::fuzz {

// How long the session may take once the client has sent everything: a batch
// that loops without end is then cut off as if its client had gone away.
inline constexpr std::chrono::milliseconds kTdsSessionTime{1000};

inline void ServeTdsConversation(std::string_view bytes, const ShopdbScratch& scratch) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  const int server = fds[0];
  int client = fds[1];
  std::atomic<bool> done{false};
  // The client: sends the bytes while it reads the replies, then reads until
  // the session ends. A session still busy after kTdsSessionTime loses its
  // client: the client end closes and what it had not read yet of the
  // request is taken away, so that the session sees the client gone.
  std::thread peer([&] {
    size_t sent = 0;
    bool closedWrite = false;
    auto sentAll = std::chrono::steady_clock::time_point::max();
    char sink[65536];
    while (!done) {
      if (client >= 0) {
        pollfd p{client, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 50) < 0) continue;
        if (p.revents & POLLIN) {
          if (recv(client, sink, sizeof sink, MSG_DONTWAIT) == 0) break;
        }
        if ((p.revents & POLLOUT) && sent < bytes.size()) {
          ssize_t n = send(client, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<size_t>(n);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) sent = bytes.size();
        }
        if (sent == bytes.size() && !closedWrite) {
          shutdown(client, SHUT_WR);
          closedWrite = true;
          sentAll = std::chrono::steady_clock::now();
        }
        if (closedWrite && std::chrono::steady_clock::now() - sentAll > kTdsSessionTime) {
          close(client);
          client = -1;
        }
      } else {
        while (recv(server, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  {
    shopdb::tds::EndpointConfig config;
    config.dbPath = scratch.Fresh();
    config.databaseName = "shop";
    config.user = "sa";
    config.password = "pw";
    config.maxRequest = size_t{1} << 20;
    config.loginTimeout = kTdsSessionTime;
    shopdb::tds::Session session(server, 1, config);
    session.Run();
  }
  done = true;
  shutdown(server, SHUT_RDWR);
  peer.join();
  close(server);
  if (client >= 0) close(client);
}

}  // namespace tenvo::fuzz
