// The one way this service makes outgoing HTTP calls: alerts, the vendor's REST
// services and file downloads. A thin layer over libcurl that keeps the same
// rules everywhere: certificates verified, proxy taken from the environment,
// an overall time limit, and errors as values whose text never carries a secret.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tenvo::util {

// The time limit of a REST call: the whole exchange, connect to last byte.
inline constexpr std::chrono::milliseconds kHttpTimeLimit{15000};

// Header lines in the order they are sent or arrived.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Called while a transfer runs, with the bytes of the reply body received so
// far and the expected total (0 while unknown). Returning false aborts the
// transfer, which then ends with an error.
using HttpProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers{};
  std::string body{};
  // Limit of the whole exchange; zero means no limit (long downloads).
  std::chrono::milliseconds timeLimit = kHttpTimeLimit;
  bool followRedirects = false;
  HttpProgress progress{};
  // Called once with the final reply's status line ("200 OK") as soon as its
  // head has arrived, before the body; not called when no reply arrives. Not
  // for a "1xx" reply, a redirect that is followed, or a proxy's answer to
  // CONNECT. Runs on the calling thread; if it throws, the transfer ends
  // with an error.
  std::function<void(const std::string& statusLine)> onStatus{};
  // When another thread sets it, the transfer stops within about a second.
  const std::atomic<bool>* abort = nullptr;
  // The largest reply body taken, in bytes; 0: no bound. A reply whose head
  // announces more is refused before its body, one that sends more is cut off;
  // both end with an error.
  std::uint64_t maxBodyBytes = 0;
  // The transfer ends with an error when less than lowSpeedBytes a second
  // arrive for lowSpeedTime, waiting for the reply included (a stalled or
  // trickling peer); a zero time switches it off.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  // The reply body must carry its own end (a Content-Length, chunked framing,
  // or HTTP/2's): a body that just stops when the connection closes cannot be
  // told from one cut short, and is an error.
  bool requireFramedBody = false;
  // PEM file of the certificate authorities trusted instead of the system's;
  // empty for the system's (every call of the service). Tests use it.
  std::string caFile{};
};

struct HttpResponse {
  int status = 0;          // 0 when no reply arrived
  std::string statusLine;  // the status code and reason, e.g. "200 OK"
  HttpHeaders headers;     // of the final reply when redirects were followed
  std::string body;

  // The value of the first header with this name (case ignored), else empty.
  std::string Header(std::string_view name) const;
};

// The URL as log lines, alerts and error texts may show it: scheme, host and
// path only. The query, the fragment and any user:password part are left out,
// since tokens and keys travel there.
std::string RedactURL(std::string_view url);

// The host of an http or https URL (without user information or port), or
// empty when it has none.
std::string URLHost(std::string_view url);

// Whether a request to url can be built: an absolute http or https URL with a
// host. Callers that report "cannot build the request" apart from "sending
// failed" check this first; HttpSend checks it too.
Error ValidateURL(const std::string& url);

// Sends one request and reads the whole reply. Any HTTP status is a reply; the
// error is set only when no complete reply arrived (bad URL, connection or TLS
// failure, time limit, a peer too slow, a body over its bound or without its
// end, abort). The connection itself must be made within 30 seconds. A request
// to an https address follows redirects to https addresses only. Safe to call
// from many threads at once.
Result<HttpResponse> HttpSend(const HttpRequest& request);

struct HttpDownload {
  std::filesystem::path path;  // the saved file: folder / name
  HttpResponse response;       // status line and headers; the body is in the file
};

// GETs request.url into folder, following redirects. The file is named by the
// reply's Content-Disposition, else by the last segment of the final URL
// (percent-decoded); of a name given as a path only its last segment counts.
// A name that is not a plain file name (empty, ".", "..", device names) is
// refused, so a reply never writes outside folder.
// The body goes to a temporary file that is renamed when complete and removed
// on any failure, including a status other than 2xx; an existing file of the
// same name is replaced; a disk that cannot take the data (full, gone) is an
// error that says why. The response is filled as far as a reply arrived, also
// when the error is set. request.onStatus gives the final reply's status line
// as soon as it arrives.
Result<HttpDownload> HttpDownloadFile(HttpRequest request, const std::filesystem::path& folder);

// The name a download of url gets when the reply names no file: the last
// segment of its path, percent-decoded ("" when the path has none).
std::string FileNameFromURL(std::string_view url);

// Initialises libcurl for the process, once; later calls return at once. Every
// call above does it; code that needs its at-exit order fixed calls it first.
void HttpGlobalInit();

}  // namespace tenvo::util
