// The local HTTP service: "/logs" shows the tail of today's log (in debug runs
// the lines the logger keeps in memory), "/file/" serves the downloaded update
// packages below "./file", "/status" shows whether the shop is in step
// (status_page.h). Plain HTTP without authentication on every interface of
// the shop PC, so every request is hostile input: see http_server.h for how
// connections are held in check.
#pragma once

#include <filesystem>
#include <string>

#include "app/http_server.h"
#include "db/database.h"
#include "util/error.h"
#include "util/identity.h"

namespace tenvo::app {

inline constexpr const char* kLogsGreeting = "Hello Quarn软件 同步日志 版本%s \n";

// Text made safe to place in HTML, in elements and in quoted attributes.
std::string HtmlEscape(const std::string& s);

struct ListenAddress {
  std::string host;  // empty: every local interface
  int port = 0;
};

// "host:port", ":port" (every interface) or "[v6]:port"; the port is 1..65535.
Result<ListenAddress> ParseListenAddress(const std::string& address);

// Why listening failed. badAddress: the address in config.json can never be
// listened on here (malformed, a port out of range, a host that does not
// resolve or is not this machine's); otherwise it is taken, in practice by
// another copy of the service.
struct ListenError {
  Error err;
  bool badAddress = false;
  explicit operator bool() const { return static_cast<bool>(err); }
};

// Maps a request path below "/file/" to a file below root. ".." segments are
// resolved first and can never climb above root; "\" counts as a separator and
// segments naming a drive or stream (with ":") are refused. Returns an empty
// path for a request that cannot name anything below root.
std::filesystem::path ResolveBelow(const std::filesystem::path& root, std::string_view requestPath);

class HttpService {
 public:
  explicit HttpService(std::filesystem::path fileRoot = "file", HttpLimits limits = {});

  // "/logs" and "/file/" for every method; in debug runs "/logs" shows the
  // lines the logger keeps.
  void RegisterRoutes(bool debug);
  // "/status" for every method, read from db and identity, which must outlive
  // the service.
  // Defined with the page itself (status_page.cpp), which reads the jobs'
  // records: the service alone builds without them.
  void RegisterStatus(db::Database& db, const util::Identity& identity);
  // The route table, for routes that other modules add ("/migrate").
  HttpServer& server() { return server_; }

  // Binds the address and serves until Stop(). ":port" listens on every
  // local interface, IPv6 and IPv4 alike where the machine has IPv6. Returns
  // only on a failure to listen, or after Stop().
  ListenError ListenAndServe(const std::string& address);
  // ListenAndServe in two steps: Listen takes the address (so that a second
  // copy of the service finds it taken before it touches the database), and
  // Serve() answers requests, queued meanwhile, until Stop().
  ListenError Listen(const std::string& address);

  // For tests: binds an ephemeral loopback port and returns it; then Serve().
  int BindLoopback();
  void Serve();
  void Stop();

 private:
  void serveFile(const httplib::Request& req, httplib::Response& res);

  HttpServer server_;
  std::filesystem::path fileRoot_;
};

}  // namespace tenvo::app
