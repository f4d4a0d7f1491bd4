#include "db/ini_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/platform.h"

namespace tenvo::db {

namespace {

constexpr size_t kMaxSectionBytes = 49;
constexpr size_t kMaxNameBytes = 49;

// White space as the C locale's isspace sees it.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// The position of the first of `stops` in s, or of an inline comment (a ';'
// right after white space), else s.size().
size_t findStopOrComment(std::string_view s, std::string_view stops) {
  bool afterSpace = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (stops.find(s[i]) != std::string_view::npos) return i;
    if (afterSpace && s[i] == ';') return i;
    afterSpace = isSpace(s[i]);
  }
  return s.size();
}

}  // namespace

int ParseIni(std::string_view text, const IniHandler& handler) {
  std::string section;
  std::string previousName;
  int error = 0;
  int lineNo = 0;
  auto fail = [&] {
    if (error == 0) error = lineNo;
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;

    if (size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    if (lineNo == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    const bool indented = !line.empty() && isSpace(line.front());
    const std::string_view start = trimLeft(trimRight(line));

    if (start.empty() || start.front() == ';' || start.front() == '#') continue;
    if (!previousName.empty() && indented) {
      if (!handler(section, previousName, start)) fail();
      continue;
    }
    if (start.front() == '[') {
      std::string_view rest = start.substr(1);
      size_t end = findStopOrComment(rest, "]");
      if (end < rest.size() && rest[end] == ']') {
        section = std::string(rest.substr(0, std::min(end, kMaxSectionBytes)));
        previousName.clear();
      } else {
        fail();
      }
      continue;
    }
    size_t end = findStopOrComment(start, "=:");
    if (end == start.size() || (start[end] != '=' && start[end] != ':')) {
      fail();
      continue;
    }
    const std::string_view name = trimRight(start.substr(0, end));
    std::string_view value = start.substr(end + 1);
    value = trimRight(trimLeft(value.substr(0, findStopOrComment(value, ""))));
    previousName = std::string(name.substr(0, kMaxNameBytes));
    if (!handler(section, name, value)) fail();
  }
  return error;
}

Result<int> ParseIniFile(const std::string& path, const IniHandler& handler) {
  // A wide path on Windows: a narrow one would be read in the ANSI code page.
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  if (!in) return {0, Error::New("open " + path + ": " + std::strerror(errno))};
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxIniFileBytes) {
      return {0, Error::New(path + ": larger than " + std::to_string(kMaxIniFileBytes) + " bytes")};
    }
  }
  if (in.bad()) return {0, Error::New("read " + path + ": " + std::strerror(errno))};
  return {ParseIni(text, handler), Error()};
}

}  // namespace tenvo::db
