// The local HTTP service: "/logs" shows the tail of today's log, "/file/" serves
// the downloaded update packages below "./file". Plain HTTP without
// authentication, any request method; each request runs on its own thread.
#pragma once

#include <filesystem>
#include <string>

#include <httplib.h>

#include "util/error.h"

namespace tenvo::app {

inline constexpr const char* kLogsGreeting = "Hello Quarn软件 同步日志 版本%s \n";

struct ListenAddress {
  std::string host;  // empty: every local interface
  int port = 0;
};

// "host:port", ":port" (every interface) or "[v6]:port".
Result<ListenAddress> ParseListenAddress(const std::string& address);

// Maps a request path below "/file/" to a file below root. ".." segments are
// resolved first and can never climb above root; "\" counts as a separator and
// segments naming a drive or stream (with ":") are refused. Returns an empty
// path for a request that cannot name anything below root.
std::filesystem::path ResolveBelow(const std::filesystem::path& root, std::string_view requestPath);

class HttpService {
 public:
  explicit HttpService(std::filesystem::path fileRoot = "file");

  // "/logs" and "/file/" for every method.
  void RegisterRoutes();
  // The route table, for routes that other modules add ("/migrate").
  httplib::Server& server() { return server_; }

  // Binds the address and serves until Stop(). Returns only on a failure to
  // listen (another copy of the service holds the port) or after Stop().
  Error ListenAndServe(const std::string& address);

  // For tests: binds an ephemeral loopback port and returns it; then Serve().
  int BindLoopback();
  void Serve();
  void Stop();

 private:
  void serveFile(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::filesystem::path fileRoot_;
};

}  // namespace tenvo::app
