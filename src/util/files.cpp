/*
 * Resolves folder paths against the process's current working directory, then creates, checks or
 * replaces what they name. The four operations each start in belowWorkingDir, which strips the
 * prefix through RelativeFolder, so the same path means another place once the working directory
 * changes. InitFileServer hands a missing folder on to mkDir. Filesystem failures are collected in
 * std::error_code and come back as an Error, or as false from Exists.
 */
#include "util/files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "log/logger.h"

namespace tenvo::util {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMkDirFailed = "无法创建下载缓存目录";
constexpr std::string_view kMoveNoPermission = "移动文件操作: 没有文件操作权限";
constexpr std::string_view kRenameFailed = "文件夹更名错误";
constexpr std::string_view kInitDirFailed = "创建下载目录错误";

// Going through char8_t makes the path read the bytes as UTF-8; plain char would use the
// platform's narrow encoding, which differs on Windows.
fs::path pathFromUtf8(std::string_view s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string pathToUtf8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// "/file", "./file" (and "file") all name <working directory>/file.
Result<fs::path> belowWorkingDir(std::string_view path) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {{}, Error::New("getwd: " + ec.message())};
  const fs::path relative = RelativeFolder(path);
  // Joining an empty path would leave a trailing separator, so "/" yields the working directory
  // itself.
  return {relative.empty() ? cwd : cwd / relative, {}};
}

bool isNotExist(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

bool isPermission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// A missing path keeps its own kind here, so callers can test IsNotFound instead of parsing the
// text.
Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  std::string text = std::string(op) + " " + pathToUtf8(p) + ": " + ec.message();
  return isNotExist(ec) ? Error::NotFound(std::move(text)) : Error::New(std::move(text));
}

}  // namespace

fs::path RelativeFolder(std::string_view path) {
  // Only the dot goes here; the loop takes the separators: "./file" becomes "/file", then "file".
  // A leading separator left in place would make the later join discard the working directory.
  if (path.starts_with("./") || path.starts_with(".\\")) path.remove_prefix(1);
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  return pathFromUtf8(path);
}

Error mkDir(const std::string& path) {
  auto [full, err] = belowWorkingDir(path);
  if (err) {
    log::Logger.error(kMkDirFailed, {{"错误", err.Text()}, {"路径", path}});
    return err;
  }
  std::error_code ec;
  fs::create_directories(full, ec);
  // The bool result is no test for failure: it is also false when the folder already exists.
  if (ec) {
    err = fsError("mkdir", full, ec);
    log::Logger.error(kMkDirFailed, {{"错误", err.Text()}, {"路径", pathToUtf8(full)}});
    return err;
  }
  return {};
}

bool Exists(const std::string& path) {
  auto [full, err] = belowWorkingDir(path);
  if (err) return false;
  std::error_code ec;
  fs::file_status st = fs::status(full, ec);
  return !ec && fs::exists(st);
}

Error MoveDir(const std::string& source, const std::string& target) {
  auto [from, fromErr] = belowWorkingDir(source);
  if (fromErr) return fromErr;
  auto [to, toErr] = belowWorkingDir(target);
  if (toErr) return toErr;

  std::error_code ec;
  (void)fs::status(from, ec);
  Error statErr;
  if (ec) {
    statErr = fsError("stat", from, ec);
    if (isPermission(ec)) log::Logger.error(kMoveNoPermission, {{"错误", statErr.Text()}});
    // Must return before remove_all, or a missing source would cost the caller the existing
    // target.
    if (isNotExist(ec)) return statErr;
  }

  std::error_code ignored;
  fs::remove_all(to, ignored);
  // Needs the target cleared first, since rename does not replace a folder that still has
  // contents.
  fs::rename(from, to, ec);
  if (ec) {
    Error err = Error::New("rename " + pathToUtf8(from) + " " + pathToUtf8(to) + ": " + ec.message());
    log::Logger.error(kRenameFailed, {{"错误", err.Text()}});
    return err;
  }
  return statErr;
}

Error InitFileServer(const std::string& path) {
  auto [full, err] = belowWorkingDir(path);
  if (err) return err;
  std::error_code ec;
  (void)fs::status(full, ec);
  if (!ec) return {};
  if (isNotExist(ec)) return mkDir(path);
  err = fsError("stat", full, ec);
  if (isPermission(ec)) log::Logger.error(kInitDirFailed, {{"错误", err.Text()}});
  return err;
}

}  // namespace tenvo::util
