/*
 * Decides whether a text can stand as a single file or folder name on every platform, and gives
 * the reason in Chinese when it cannot. WhyNotPlainName runs its tests in a fixed order and
 * returns the first reason that applies, an empty text meaning the name is accepted.
 * CheckFolderName wraps that reason with the field's label and the rejected text into an Error. No
 * state is kept between calls.
 */
#include "fileserver/package_names.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace tenvo::fileserver {

namespace {

constexpr std::string_view kEmpty = "为空，不能用作文件夹名";
constexpr std::string_view kEmptyName = "为空";
constexpr std::string_view kNotAFolderName = "不能用作文件夹名：";
constexpr std::string_view kDots = "是 \".\" 或 \"..\"";
constexpr std::string_view kForbiddenChar = "含有字符 ";
constexpr std::string_view kControlChar = "含有控制字符 ";
constexpr std::string_view kTrailingDot = "以 \".\" 结尾";
constexpr std::string_view kTrailingBlank = "以空格结尾";
constexpr std::string_view kDeviceName = "是 Windows 的设备名";

constexpr std::string_view kForbidden = "/\\:*?\"<>|";

// Windows opens the device, not a file, for these names, with or without an
// extension ("NUL.txt") and with blanks before the dot ("CON .log"); COM and
// LPT also take the superscript digits ¹ ² ³.
bool isDeviceName(std::string_view name) {
  // Without a dot, find gives npos and substr keeps the whole name; "NUL.tar.gz" is cut at its
  // first dot and tested as "NUL".
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == d) return true;
  }
  for (std::string_view d : {"COM", "LPT"}) {
    if (!upper.starts_with(d)) continue;
    std::string_view rest = std::string_view(upper).substr(d.size());
    // Exactly one digit must follow, so "COM1" matches but "COM10" and "COMMON" do not.
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

std::string WhyNotPlainName(std::string_view name) {
  if (name.empty()) return std::string(kEmptyName);
  if (name == "." || name == "..") return std::string(kDots);
  // Read as unsigned: where char is signed, the UTF-8 bytes of Chinese names would be negative and
  // fall below 0x20, rejecting them as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", c);
      return std::string(kControlChar) + hex;
    }
    if (kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      return std::string(kForbiddenChar) + "\"" + static_cast<char>(c) + "\"";
    }
  }
  // back() needs a non-empty name, which the first test guarantees.
  if (name.back() == '.') return std::string(kTrailingDot);
  if (name.back() == ' ') return std::string(kTrailingBlank);
  if (isDeviceName(name)) return std::string(kDeviceName);
  return {};
}

Error CheckFolderName(const std::string& name, const std::string& what) {
  if (name.empty()) return Error::New(what + std::string(kEmpty));
  std::string why = WhyNotPlainName(name);
  if (why.empty()) return {};
  return Error::New(what + " \"" + name + "\" " + std::string(kNotAFolderName) + why);
}

}  // namespace tenvo::fileserver
