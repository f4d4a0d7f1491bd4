// What every answer of the vendor's REST services shares: the JSON envelope
// {"code", "msg", "data"} (code 0 on success), and the building of the
// absolute URLs that replies hand out for the files the simulator serves.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tenvo::vendorsim {

// Members keep the order in which they are written or read, as the real
// services write them.
using Json = nlohmann::ordered_json;

// {"code": code, "msg": msg, "data": data}
Json Envelope(int code, const std::string& msg, Json data = nullptr);

// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - . _ ~),
// so a text can stand as one segment of a URL path.
std::string EncodeSegment(const std::string& text);

// A served path ("/scripts/2.2.1_2.2.2/1_a.sql", unencoded) as an absolute
// URL under base ("http://127.0.0.1:8088"), each segment encoded.
std::string ServedURL(const std::string& base, const std::string& path);

// A URL from the configuration: one that begins with "/" is taken as a path
// on the simulator itself and gets base in front; any other stays as it is.
std::string ResolveURL(const std::string& base, const std::string& url);

}  // namespace tenvo::vendorsim
