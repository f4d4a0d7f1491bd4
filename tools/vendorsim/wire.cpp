/*
 * Builds the JSON envelope of replies and turns served paths and configured targets into URLs by
 * plain string work.
 */
#include "vendorsim/wire.h"

namespace tenvo::vendorsim {

Json Envelope(int code, const std::string& msg, Json data) {
  Json j = Json::object();
  j["code"] = code;
  j["msg"] = msg;
  j["data"] = std::move(data);
  return j;
}

std::string EncodeSegment(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xC3 becomes %C3.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ServedURL(const std::string& base, const std::string& path) {
  std::string out = base;
  size_t start = 1;  // path begins with "/"
  // The <= lets a trailing slash yield a last empty segment, so "/a/" keeps its final slash.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out += "/" + EncodeSegment(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string ResolveURL(const std::string& base, const std::string& url) {
  // Only the first character counts, so "//host/x" gets base in front too.
  if (!url.empty() && url[0] == '/') return base + url;
  return url;
}

}  // namespace tenvo::vendorsim
