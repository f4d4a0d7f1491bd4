/*
 * Finds the scripts of a folder, puts them in run order and reads them one at a time. ListScripts
 * filters the entries by type and name and sorts them with ScriptBefore; ReadScript takes one name
 * and checks the file again once it is open, because the folder can change between the two calls.
 */
#include "migrate/script_dir.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/platform.h"

namespace tenvo::migrate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScriptSuffix = ".sql";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of the name without their leading zeros ("" for 0 or
// for no digits); `has` tells whether there were any.
std::string_view leadingNumber(std::string_view name, bool& has) {
  size_t n = 0;
  while (n < name.size() && isDigit(name[n])) ++n;
  has = n > 0;
  std::string_view digits = name.substr(0, n);
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

}  // namespace

bool IsScriptName(std::string_view name) {
  return name.size() >= kScriptSuffix.size() && name.substr(name.size() - kScriptSuffix.size()) == kScriptSuffix;
}

// Digits are compared as text and never converted, so no number can overflow. "2_x.sql" comes
// before "10_x.sql" because "2" is shorter than "10".
bool ScriptBefore(const std::string& a, const std::string& b) {
  bool aHas = false, bHas = false;
  std::string_view an = leadingNumber(a, aHas), bn = leadingNumber(b, bHas);
  if (aHas != bHas) return aHas;
  if (aHas && an != bn) {
    // Without leading zeros, the longer digit string is the larger number.
    if (an.size() != bn.size()) return an.size() < bn.size();
    // With equal lengths, text order is number order: "19" before "20".
    return an < bn;
  }
  // Also decides between equal numbers: "007_a.sql" and "7_b.sql" both give "7", so the full names
  // are compared.
  return a < b;
}

Result<std::vector<std::string>> ListScripts(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(platform::PathFromUtf8(dir), ec);
  if (ec) return {{}, Error::New("读取脚本目录失败：" + dir + "：" + ec.message())};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // symlink_status: a link is not followed, so it is never a script.
    if (it->symlink_status(sec).type() == fs::file_type::regular && !sec) {
      std::string name = platform::PathToUtf8(it->path().filename());
      if (IsScriptName(name)) names.push_back(std::move(name));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop just finishes;
  // without this test a partial list would pass as complete.
  if (ec) return {{}, Error::New("读取脚本目录失败：" + dir + "：" + ec.message())};
  std::sort(names.begin(), names.end(), ScriptBefore);
  return {std::move(names), Error()};
}

Result<std::string> ReadScript(const std::string& dir, const std::string& name) {
  const fs::path folder = platform::PathFromUtf8(dir);
  std::string error;
  auto file = platform::RegularFile::Open(folder / platform::PathFromUtf8(name), error);
  if (!file) return {"", Error::New("读取脚本失败：" + error)};
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  // The opened file's real path must be the resolved folder plus the name, which rules out a name
  // that leads elsewhere, such as one with "..".
  if (ec || file->realPath() != real / platform::PathFromUtf8(name)) {
    return {"", Error::New("读取脚本失败：" + name + " 不是脚本目录中的普通文件")};
  }
  std::string text(file->size(), '\0');
  size_t got = 0;
  while (got < text.size()) {
    int64_t n = file->ReadAt(got, text.data() + got, text.size() - got);
    if (n < 0) return {"", Error::New("读取脚本失败：" + name)};
    // A file that became shorter after its size was taken ends early, and the text is cut to the
    // bytes read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return {std::move(text), Error()};
}

}  // namespace tenvo::migrate
