#include "util/rest.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "util/http_client.h"
#include "util/json_decode.h"
#include "util/settings.h"

namespace tenvo::util {

namespace {

constexpr std::string_view kRestPrefix = "/reg-rest";
constexpr std::string_view kContentType = "application/json;charset=utf-8";

RestEnvelope failed(RestFailure failure, Error err) {
  RestEnvelope out;
  out.failure = failure;
  out.err = std::move(err);
  return out;
}

// The envelope's code: any JSON integer that fits 64 bits.
JsonField int64Field(std::string name, int64_t& target) {
  return {std::move(name),
          [&target](const OrderedJson& v) -> std::optional<Error> {
            if (v.is_number_unsigned()) {
              auto n = v.get<uint64_t>();
              if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
              target = static_cast<int64_t>(n);
              return Error();
            }
            if (!v.is_number_integer()) return std::nullopt;
            target = v.get<int64_t>();
            return Error();
          },
          "int64"};
}

// The envelope's data: whatever JSON value the service sends.
JsonField anyField(std::string name, nlohmann::json& target) {
  return {std::move(name),
          [&target](const OrderedJson& v) -> std::optional<Error> {
            target = nlohmann::json(v);
            return Error();
          },
          "any"};
}

}  // namespace

std::string QueryValue(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string RestServiceURL(const Settings& settings, const std::string& path, bool debug) {
  if (debug) return settings.DebugRestBaseURL + path;
  return settings.RestBaseURL + std::string(kRestPrefix) + path;
}

bool PlainHTTPBesideSecureRest(const Settings& settings, std::string_view url) {
  auto startsWith = [](std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualFoldAscii(text.substr(0, prefix.size()), prefix);
  };
  return startsWith(url, "http://") && startsWith(settings.RestBaseURL, "https://");
}

RestEnvelope RestGet(const Settings& settings, const std::string& url) {
  if (Error err = ValidateURL(url)) return failed(RestFailure::kBuild, std::move(err));

  HttpRequest request;
  request.method = "GET";
  request.url = url;
  // The token is the whole Authorization value, without a scheme word.
  request.headers = {{"Content-Type", std::string(kContentType)}, {"Authorization", settings.RestToken}};
  request.timeLimit = kHttpTimeLimit;
  request.followRedirects = true;
  // A reply is read whole into memory and must be whole to be read.
  request.maxBodyBytes = static_cast<std::uint64_t>(settings.RestReplyMaxBytes);
  request.requireFramedBody = true;
  // Whether the head of the final reply arrived: a failure after it broke the
  // body off, a failure before it is one of sending or waiting for the reply.
  bool headArrived = false;
  request.onStatus = [&headArrived](const std::string&) { headArrived = true; };

  // HttpSend's texts name the address without its query and never repeat
  // header values, so the token cannot show up in them.
  auto [reply, sendErr] = HttpSend(request);
  if (sendErr) return failed(headArrived ? RestFailure::kRead : RestFailure::kSend, std::move(sendErr));

  // Whatever the HTTP status: the envelope says how the call went.
  return ParseRestEnvelope(reply.body);
}

RestEnvelope ParseRestEnvelope(std::string_view text) {
  auto [body, parseErr] = ParseJson(text);
  if (parseErr) return failed(RestFailure::kParse, std::move(parseErr));
  RestEnvelope out;
  out.code = 0;
  const std::vector<JsonField> fields = {
      int64Field("code", out.code),
      StringField("msg", out.msg),
      anyField("data", out.data),
  };
  if (Error err = DecodeObject(body, fields, "RestEnvelope")) return failed(RestFailure::kParse, std::move(err));
  return out;
}

}  // namespace tenvo::util
