// The vendor's REST services (script batches, package list): where they are
// and how one call goes. Every call is a GET with the JSON content type and
// the fixed token as the whole Authorization value, certificates checked,
// redirects followed, 15 seconds for the whole exchange; the reply is the
// envelope {code, msg, data} whatever the HTTP status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/settings.h"

namespace tenvo::util {

// The address of a service path such as "/api/sql/download?start=...":
// RestBaseURL + "/reg-rest" + path, or in debug runs DebugRestBaseURL + path.
std::string RestServiceURL(const Settings& settings, const std::string& path, bool debug);

// A query value as it travels: letters, digits and "-._~" stay, every other
// byte is percent-encoded, so that a value cannot add to the query.
std::string QueryValue(std::string_view text);

// How far a call got before it failed.
enum class RestFailure {
  kNone,
  kBuild,  // the request could not be built (malformed address)
  kSend,   // sending, or receiving the reply's head, failed or took too long
  kRead,   // the body broke off after the reply's head had arrived
  kParse,  // the body is not a JSON object with the envelope's members
};

struct RestEnvelope {
  int64_t code = -1;          // 0 is success; -1 when the call failed
  std::string msg;            // the service's failure text
  nlohmann::json data;        // an object, a list, or a JSON text that holds one
  RestFailure failure = RestFailure::kNone;
  Error err;                  // set with failure; its text never holds the token
};

// One GET of url with settings.RestToken. A reply over
// settings.RestReplyMaxBytes, or one whose body has no length and no
// chunked framing, is a failure to read. Members the body lacks keep their
// defaults (code 0, empty msg, null data); a member of the wrong type, or
// JSON nested deeper than kMaxJsonDepth, is a parse failure.
RestEnvelope RestGet(const Settings& settings, const std::string& url);

// Whether url (a script or package file) is plain http while the REST
// services themselves are reached over https: worth a warning, since the file
// then travels unencrypted.
bool PlainHTTPBesideSecureRest(const Settings& settings, std::string_view url);

// The envelope in a reply body, as RestGet reads it (failure kParse or none).
RestEnvelope ParseRestEnvelope(std::string_view body);

}  // namespace tenvo::util
