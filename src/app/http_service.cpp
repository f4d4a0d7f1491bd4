#include "app/http_service.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/printf.h>

#include "lib/version.h"
#include "log/logfile.h"
#include "log/logger.h"
#include "platform/platform.h"

namespace tenvo::app {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kLogTailSegments = 500;
constexpr const char* kFilePrefix = "/file/";

void showLogs(bool debug, httplib::Response& res) {
  std::string body = fmt::sprintf(kLogsGreeting, lib::Version);
  // Debug runs log to standard output: the lines the logger keeps instead.
  body += debug ? log::GetRecentLines(kLogTailSegments) : log::GetLastLines(kLogTailSegments);
  res.set_content(body, "text/plain; charset=utf-8");
}

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}


// Percent-escapes everything but the unreserved characters, so that a name
// can neither end a path segment nor start another URL.
std::string urlEscapeSegment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

std::string contentType(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".txt" || ext == ".inf" || ext == ".log" || ext == ".sql") {
    return "text/plain; charset=utf-8";
  }
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".xml") return "text/xml; charset=utf-8";
  if (ext == ".rar") return "application/x-rar-compressed";
  if (ext == ".zip") return "application/zip";
  return "application/octet-stream";
}

// True when p lies below (or is) root; both are real paths without links.
bool isWithin(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

}  // namespace

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<ListenAddress> ParseListenAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return {{}, Error::New("listen tcp " + address + ": missing port in address")};
  }
  ListenAddress out;
  out.host = address.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  std::string port = address.substr(colon + 1);
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || out.port < 1 ||
      out.port > 65535) {
    return {{}, Error::New("listen tcp " + address + ": invalid port")};
  }
  return {out, Error()};
}

fs::path ResolveBelow(const fs::path& root, std::string_view requestPath) {
  std::vector<std::string> segments;
  std::string current;
  auto flush = [&]() -> bool {
    if (current.empty() || current == ".") {
    } else if (current == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (current.find(':') != std::string::npos) {
      return false;
    } else {
      segments.push_back(current);
    }
    current.clear();
    return true;
  };
  for (char c : requestPath) {
    if (c == '\0') return {};
    if (c == '/' || c == '\\') {
      if (!flush()) return {};
    } else {
      current += c;
    }
  }
  if (!flush()) return {};
  fs::path out = root;
  for (const std::string& s : segments) out /= platform::PathFromUtf8(s);
  return out;
}

HttpService::HttpService(fs::path fileRoot, HttpLimits limits)
    : server_(limits), fileRoot_(std::move(fileRoot)) {}

void HttpService::RegisterRoutes(bool debug) {
  server_.Route("/logs", [debug](const httplib::Request&, httplib::Response& res) { showLogs(debug, res); });
  server_.Route("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(kFilePrefix, 301);
  });
  server_.Route("/file/.*", [this](const httplib::Request& req, httplib::Response& res) {
    serveFile(req, res);
  });
}

void HttpService::serveFile(const httplib::Request& req, httplib::Response& res) {
  std::string_view rel(req.path);
  rel.remove_prefix(std::string_view(kFilePrefix).size());
  const fs::path target = ResolveBelow(fileRoot_, rel);
  if (target.empty()) return notFound(res);

  // Links inside ./file may point anywhere: what counts is where the path
  // really leads, and that must be inside the real ./file.
  std::error_code ec;
  const fs::path realRoot = fs::canonical(fileRoot_, ec);
  if (ec) return notFound(res);
  const fs::path real = fs::canonical(target, ec);
  if (ec || !isWithin(real, realRoot)) return notFound(res);

  if (fs::is_directory(real, ec)) {
    if (req.path.back() != '/') {
      // Entries in the list are relative links: they need the trailing slash.
      // The redirect names the folder by its resolved path below /file/, built
      // from escaped segments, so it can only lead to this service.
      std::string location = kFilePrefix;
      for (const fs::path& segment : target.lexically_relative(fileRoot_)) {
        if (segment == ".") continue;
        location += urlEscapeSegment(platform::PathToUtf8(segment)) + "/";
      }
      res.set_redirect(location, 301);
      return;
    }
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(real, ec)) {
      std::string name = platform::PathToUtf8(e.path().filename());
      std::error_code dirErr;
      if (e.is_directory(dirErr)) name += '/';
      names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::string body = "<pre>\n";
    for (const std::string& n : names) {
      body += "<a href=\"" + urlEscapeSegment(n.back() == '/' ? n.substr(0, n.size() - 1) : n) +
              (n.back() == '/' ? "/" : "") + "\">" + HtmlEscape(n) + "</a>\n";
    }
    body += "</pre>\n";
    res.set_content(body, "text/html; charset=utf-8");
    return;
  }

  // Only regular files, opened without waiting (a named pipe would hold the
  // thread until someone writes to it), and checked once more by what was
  // actually opened, in case a link was swapped in since the check above.
  std::string why;
  std::shared_ptr<platform::RegularFile> file = platform::RegularFile::Open(real, why);
  if (!file || !isWithin(file->realPath(), realRoot)) return notFound(res);
  if (file->size() == 0) {
    // httplib sends a content provider of length 0 without a length, ending
    // the answer only by closing the connection.
    res.set_content("", contentType(real));
    return;
  }
  // Packages can be large: stream the file instead of holding it in memory.
  res.set_content_provider(
      static_cast<size_t>(file->size()), contentType(real),
      [file](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[64 * 1024];
        const int64_t got = file->ReadAt(offset, buf, std::min(length, sizeof buf));
        if (got <= 0) return false;
        sink.write(buf, static_cast<size_t>(got));
        return true;
      });
}

ListenError HttpService::Listen(const std::string& address) {
  auto [addr, err] = ParseListenAddress(address);
  if (err) return {err, true};
  // Every interface: one IPv6 socket that takes IPv4 connections too (Windows
  // resolves "localhost" to ::1 first), IPv4 alone where there is no IPv6.
  const std::string host = !addr.host.empty()          ? addr.host
                           : platform::Ipv6Available() ? "::"
                                                       : "0.0.0.0";
  platform::ListenProbe probe = platform::ProbeListen(host, addr.port);
  if (!probe.error.empty()) {
    return {Error::New("listen tcp " + address + ": " + probe.error), probe.badAddress};
  }
  if (!server_.Bind(host, addr.port)) {
    return {Error::New("listen tcp " + address + ": cannot bind the address"), false};
  }
  return {};
}

ListenError HttpService::ListenAndServe(const std::string& address) {
  if (ListenError failed = Listen(address)) return failed;
  if (!server_.listen_after_bind()) {
    return {Error::New("listen tcp " + address + ": the listener stopped"), false};
  }
  return {};
}

int HttpService::BindLoopback() { return server_.BindAnyPort("127.0.0.1"); }

void HttpService::Serve() { server_.listen_after_bind(); }

void HttpService::Stop() { server_.stop(); }

}  // namespace tenvo::app
