#include "util/http_client.h"

#include "util/json_decode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include <curl/curl.h>

namespace tenvo::util {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserAgent = "tenvo-sync";
constexpr long kMaxRedirects = 10;
// Making the connection (name lookup, TCP, TLS) of any request.
constexpr long kConnectTimeLimitMs = 30000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

fs::path pathFromUtf8(std::string_view s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string pathToUtf8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The parts of an absolute URL around its host: everything up to "://"
// included, the host and port without user information, and the path; the
// query and fragment are dropped. Nothing when the URL has no scheme.
struct URLParts {
  std::string_view schemeAndSeparator;
  std::string_view hostAndPort;
  std::string_view path;
};

std::optional<URLParts> splitURL(std::string_view url) {
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  size_t hostStart = scheme + 3;
  size_t hostEnd = std::min(url.find('/', hostStart), url.size());
  std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return URLParts{url.substr(0, hostStart), authority, url.substr(hostEnd)};
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::optional<URLParts> parts = splitURL(url);
  if (!parts) return std::string(url.substr(0, std::min(url.find('?'), url.find('#'))));
  std::string out(parts->schemeAndSeparator);
  out += parts->hostAndPort;
  out += parts->path;
  return out;
}

std::string URLHost(std::string_view url) {
  std::optional<URLParts> parts = splitURL(url);
  if (!parts) return {};
  std::string_view authority = parts->hostAndPort;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences become their bytes; a '%' without two hex digits stays as is.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// The file name a Content-Disposition value gives, or empty. filename*
// (RFC 5987: charset'language'percent-encoded) wins over filename.
std::string fileNameFromContentDisposition(std::string_view value) {
  std::string plain;
  std::string extended;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;  // past ';'
    size_t eq = value.find_first_of("=;", pos);
    if (eq == std::string_view::npos || value[eq] == ';') {
      pos = eq;
      continue;
    }
    std::string_view name = trim(value.substr(pos, eq - pos));
    size_t i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string param;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        param += value[i];
      }
      pos = value.find(';', i);
    } else {
      size_t end = value.find(';', i);
      param = std::string(trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
      pos = end;
    }
    if (EqualFoldAscii(name, "filename")) {
      plain = std::move(param);
    } else if (EqualFoldAscii(name, "filename*")) {
      size_t q1 = param.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : param.find('\'', q1 + 1);
      if (q2 == std::string::npos) continue;
      std::string_view charset = std::string_view(param).substr(0, q1);
      std::string decoded = percentDecode(std::string_view(param).substr(q2 + 1));
      if (EqualFoldAscii(charset, "utf-8")) {
        extended = std::move(decoded);
      } else if (EqualFoldAscii(charset, "iso-8859-1")) {
        extended = latin1ToUtf8(decoded);
      }
    }
  }
  return extended.empty() ? plain : extended;
}

// The last path segment of url, percent-decoded; empty when the path ends in '/'.
std::string fileNameFromURL(std::string_view url) {
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    size_t pathStart = url.find('/', scheme + 3);
    if (pathStart == std::string_view::npos) return {};
    url.remove_prefix(pathStart);
  }
  size_t slash = url.rfind('/');
  return percentDecode(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// A name that stays inside the folder it is joined to, on every platform: no
// separators or drive colon, no "." or "..", nothing Windows would alter
// (trailing dot or space) or route to a device (CON, NUL, COM1, ...).
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  std::string_view stem = name.substr(0, name.find('.'));
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view d : kDevices) {
    if (EqualFoldAscii(stem, d)) return false;
  }
  if (stem.size() == 4 && (EqualFoldAscii(stem.substr(0, 3), "COM") || EqualFoldAscii(stem.substr(0, 3), "LPT")) &&
      stem[3] >= '1' && stem[3] <= '9') {
    return false;
  }
  return true;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
                                       std::string_view::npos;
  });
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  std::FILE* sink = nullptr;  // the download file; else response->body
  bool sinkFailed = false;
  int sinkErrno = 0;  // why the file could not take the data
  std::uint64_t received = 0;  // body bytes of the final reply
  // The body went, or was announced to go, over request->maxBodyBytes.
  std::optional<std::uint64_t> announcedTooLarge;
  bool tooLarge = false;
  // The head being read: between a status line and the blank line after it.
  bool inHead = false;
  int headStatus = 0;
  bool headHasLocation = false;
  bool statusReported = false;  // request->onStatus has had its one call
  bool statusCallbackFailed = false;
};

// The status code of a status line's rest ("200 OK", "302"), else 0.
int statusCode(std::string_view statusLine) {
  int code = 0;
  size_t i = 0;
  for (; i < statusLine.size() && i < 3 && std::isdigit(static_cast<unsigned char>(statusLine[i])); ++i) {
    code = code * 10 + (statusLine[i] - '0');
  }
  return i == 3 ? code : 0;
}

// The Content-Length of the reply whose headers are kept, when it has one
// that reads as a number.
std::optional<std::uint64_t> contentLength(const HttpResponse& response) {
  const std::string value = response.Header("Content-Length");
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Gives request->onStatus its one call. False when the callback threw: the
// transfer is then ended with an error.
bool reportStatus(Transfer& t) {
  if (t.statusReported) return true;
  t.statusReported = true;
  if (!t.request->onStatus) return true;
  try {
    t.request->onStatus(t.response->statusLine);
  } catch (...) {
    t.statusCallbackFailed = true;
    return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  std::string_view line(data, size * count);
  std::string_view content = trim(line);
  try {
    if (line.starts_with("HTTP/")) {
      // A new reply begins (after a followed redirect or a "100 Continue"):
      // only the last one's headers are kept.
      t->response->headers.clear();
      size_t sp = content.find(' ');
      t->response->statusLine = sp == std::string_view::npos ? "" : std::string(trim(content.substr(sp + 1)));
      t->inHead = true;
      t->headStatus = statusCode(t->response->statusLine);
      t->headHasLocation = false;
    } else if (line == "\r\n" || line == "\n") {
      // The blank line ends a head. The reply is the final one unless it is
      // informational (1xx) or a redirect that libcurl follows: with
      // following on, libcurl follows every 3xx that has a non-empty Location.
      // (Trailer lines after a chunked body end with a blank line too; by
      // then the head has long been reported.)
      if (t->inHead) {
        t->inHead = false;
        bool informational = t->headStatus < 200;
        bool followed = t->request->followRedirects && t->headStatus >= 300 && t->headStatus <= 399 &&
                        t->headHasLocation;
        if (!informational && !followed) {
          // The final reply: one that announces more than may be taken
          // ends here, before its body.
          const std::uint64_t limit = t->request->maxBodyBytes;
          if (std::optional<std::uint64_t> length = contentLength(*t->response); limit > 0 && length && *length > limit) {
            t->announcedTooLarge = *length;
            return 0;
          }
          if (!reportStatus(*t)) return 0;
        }
      }
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!t->response->headers.empty() && !content.empty()) {
        t->response->headers.back().second += ' ';
        t->response->headers.back().second += content;
      }
    } else if (size_t colon = content.find(':'); colon != std::string_view::npos) {
      t->response->headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                        std::string(trim(content.substr(colon + 1))));
      if (t->inHead && EqualFoldAscii(t->response->headers.back().first, "Location") &&
          !t->response->headers.back().second.empty()) {
        t->headHasLocation = true;
      }
    }
  } catch (...) {
    return 0;  // out of memory: libcurl ends the transfer with an error
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  size_t n = size * count;
  // Body bytes only ever belong to the final reply (libcurl skips the bodies
  // of redirects it follows), so its status is known by now at the latest.
  if (!reportStatus(*t)) return 0;
  const std::uint64_t limit = t->request->maxBodyBytes;
  if (limit > 0 && (n > limit || t->received > limit - n)) {
    t->tooLarge = true;
    return 0;
  }
  t->received += n;
  if (t->sink) {
    errno = 0;
    if (std::fwrite(data, 1, n, t->sink) != n) {
      t->sinkFailed = true;
      t->sinkErrno = errno;
      return 0;
    }
    return n;
  }
  try {
    t->response->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

int onProgress(void* ctx, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ctx);
  const HttpRequest& r = *t->request;
  if (r.abort && r.abort->load()) return 1;
  if (r.progress) {
    try {
      if (!r.progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal))) return 1;
    } catch (...) {
      return 1;
    }
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string describe(const HttpRequest& r) { return r.method + " " + RedactURL(r.url); }

// Why a file write failed, from errno.
std::string writeFailure(int err) {
  std::string out = "cannot write the downloaded data";
  if (err != 0) out += ": " + std::generic_category().message(err);
  return out;
}

// Whether the body of a reply carries its own end: a length, chunked framing,
// or a protocol that frames every message (HTTP/2 and later).
bool framedBody(CURL* h, const HttpResponse& response) {
  long version = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return true;
  if (contentLength(response)) return true;
  std::string encoding = response.Header("Transfer-Encoding");
  std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return encoding.find("chunked") != std::string::npos;
}

// Runs one exchange. The body goes to sink when given, else to response.body.
// finalURL receives the URL of the last request when redirects were followed.
Error perform(const HttpRequest& r, HttpResponse& response, std::FILE* sink, std::string* finalURL) {
  if (Error err = ValidateURL(r.url)) return err;
  if (!isToken(r.method)) return Error::New(RedactURL(r.url) + ": invalid request method");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool hasExpect = false;
  for (const auto& [name, value] : r.headers) {
    // A line break would start a header of its own; the value is not echoed
    // because it may be a secret.
    if (!isToken(name) || value.find_first_of("\r\n") != std::string::npos) {
      return Error::New(describe(r) + ": invalid header " + (isToken(name) ? name : std::string("name")));
    }
    hasExpect = hasExpect || EqualFoldAscii(name, "Expect");
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Error::New(describe(r) + ": out of memory");
    headers.release();
    headers.reset(next);
  }
  if (!hasExpect) {
    // No "Expect: 100-continue" round trip for larger bodies: the relay and
    // the simulators answer at once.
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (!next) return Error::New(describe(r) + ": out of memory");
    headers.release();
    headers.reset(next);
  }

  HttpGlobalInit();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Error::New(describe(r) + ": cannot create HTTP client");
  CURL* h = handle.get();

  Transfer t;
  t.request = &r;
  t.response = &response;
  t.sink = sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // What began encrypted stays encrypted: a redirect from https to http
  // would send the request (and its token) and take the reply in the clear.
  const bool secure = r.url.size() >= 8 && EqualFoldAscii(std::string_view(r.url).substr(0, 8), "https://");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeLimitMs);
  if (r.lowSpeedTime.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(r.lowSpeedBytes, 1L));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.lowSpeedTime.count()));
  }
  if (!r.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.caFile.c_str());
  // Many transfers run on their own threads: no signals for DNS time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
#ifdef _WIN32
  // Verify against the Windows certificate store, as every other program does.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (r.timeLimit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeLimit.count()));
  if (r.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }

  if (r.method == "GET" && r.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method == "POST" || !r.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // A proxy's answer to CONNECT is not a reply to the request: keep it out
  // of the headers and the status line.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (r.progress || r.abort) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = curl_easy_perform(h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (response.status == 0) response.statusLine.clear();
  if (finalURL) {
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    *finalURL = effective ? effective : r.url;
  }

  // A complete reply whose head ended in a way the rule above did not
  // recognise still has its status reported, once.
  if (rc == CURLE_OK && response.status != 0 && !reportStatus(t)) rc = CURLE_WRITE_ERROR;

  if (rc == CURLE_OK) {
    // A download keeps only a 2xx body; any other is refused by its status.
    const bool hasBody = r.method != "HEAD" && response.status >= 200 && response.status != 204 &&
                         response.status != 304 && (sink == nullptr || response.status <= 299);
    if (r.requireFramedBody && hasBody && !framedBody(h, response)) {
      return Error::New(describe(r) + ": the reply's body has no length and no chunked framing, so it cannot be "
                                      "known to be complete");
    }
    return {};
  }
  std::string why;
  if (t.statusCallbackFailed) {
    why = "status callback failed";
  } else if (t.announcedTooLarge) {
    why = "the reply announces " + std::to_string(*t.announcedTooLarge) + " bytes, more than the limit of " +
          std::to_string(r.maxBodyBytes);
  } else if (t.tooLarge) {
    why = "the reply is larger than the limit of " + std::to_string(r.maxBodyBytes) + " bytes";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    why = "transfer aborted";
  } else if (t.sinkFailed) {
    why = writeFailure(t.sinkErrno);
  } else {
    why = errbuf[0] ? std::string(trim(errbuf)) : curl_easy_strerror(rc);
  }
  return Error::New(describe(r) + ": " + why);
}

std::string temporaryName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  unsigned n = rd() ^ (counter.fetch_add(1) * 2654435761u);
  static const char* hex = "0123456789abcdef";
  std::string name = ".download-";
  for (int i = 0; i < 8; ++i, n >>= 4) name += hex[n & 0xf];
  return name + ".part";
}

}  // namespace

void HttpGlobalInit() {
  // Static initialisation is thread-safe: the first caller initialises, the
  // others wait for it. libcurl stays initialised until the process ends.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return {};
}

Error ValidateURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error::New("out of memory");
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (uc != CURLUE_OK) return Error::New(RedactURL(url) + ": invalid URL (" + curl_url_strerror(uc) + ")");
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0' &&
            (EqualFoldAscii(scheme, "http") || EqualFoldAscii(scheme, "https"));
  curl_free(scheme);
  curl_free(host);
  if (!ok) return Error::New(RedactURL(url) + ": invalid URL (not an http or https address)");
  return {};
}

Result<HttpResponse> HttpSend(const HttpRequest& request) {
  Result<HttpResponse> out;
  out.err = perform(request, out.value, nullptr, nullptr);
  return out;
}

std::string FileNameFromURL(std::string_view url) { return fileNameFromURL(url); }

Result<HttpDownload> HttpDownloadFile(HttpRequest request, const fs::path& folder) {
  request.method = "GET";
  request.body.clear();
  request.followRedirects = true;
  Result<HttpDownload> out;

  fs::path temp = folder / temporaryName();
  std::error_code ec;
  {
#ifdef _WIN32
    std::FILE* file = _wfopen(temp.c_str(), L"wb");
#else
    std::FILE* file = std::fopen(temp.c_str(), "wb");
#endif
    if (file == nullptr) {
      const int why = errno;
      out.err = Error::New(describe(request) + ": cannot create a file in " + pathToUtf8(folder) + ": " +
                           std::generic_category().message(why));
      return out;
    }
    std::string finalURL;
    out.err = perform(request, out.value.response, file, &finalURL);
    // The last buffered bytes reach the disk here: a full disk may show
    // only now.
    errno = 0;
    const bool flushed = std::fflush(file) == 0;
    const int flushErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!out.err && (!flushed || !closed)) {
      out.err = Error::New(describe(request) + ": " + writeFailure(flushed ? errno : flushErrno));
    }

    const HttpResponse& reply = out.value.response;
    if (!out.err && (reply.status < 200 || reply.status > 299)) {
      out.err = Error::New(describe(request) + ": server replied " +
                           (reply.statusLine.empty() ? std::to_string(reply.status) : reply.statusLine));
    }
    std::string name;
    if (!out.err) {
      name = fileNameFromContentDisposition(reply.Header("Content-Disposition"));
      if (name.empty()) name = fileNameFromURL(finalURL);
      // A name the server gives as a path counts by its last segment only.
      if (size_t sep = name.find_last_of("/\\"); sep != std::string::npos) name.erase(0, sep + 1);
      if (!isPlainFileName(name)) {
        out.err = Error::New(describe(request) + ": the reply gives no usable file name");
      }
    }
    if (!out.err) {
      fs::path target = folder / pathFromUtf8(name);
      fs::rename(temp, target, ec);
      if (ec) {
        out.err = Error::New(describe(request) + ": cannot save " + pathToUtf8(target) + ": " + ec.message());
      } else {
        out.value.path = std::move(target);
        return out;
      }
    }
  }
  fs::remove(temp, ec);
  return out;
}

}  // namespace tenvo::util
