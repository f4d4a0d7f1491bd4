// The executable's own path and the replacement of its file. The new content
// is written to a hidden file beside the target first, so that both swaps are
// renames within one folder: at every moment either the old or the new file
// stands at the target's path, and a failed swap is undone by one more rename.
#include "platform/platform.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "platform/system_error.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tenvo::platform {

namespace fs = std::filesystem;

// Test seam: when set, called between the two renames of a replacement (the
// old file moved aside, the new one not yet in place), so that a test can
// make the second rename, or the rollback, fail. Nothing in the service sets
// it.
void (*replaceExecutableMidSwapForTest)(const fs::path& temp, const fs::path& target) = nullptr;

namespace {

std::string show(const fs::path& p) { return PathToUtf8(p); }

// ".NAME.new" beside target.
fs::path tempBeside(const fs::path& target) {
  fs::path temp = target;
  temp.replace_filename(fs::path(".") += target.filename());
  temp += ".new";
  return temp;
}

fs::path backupOf(const fs::path& target) {
  fs::path old = target;
  old += ".old";
  return old;
}

void midSwap(const fs::path& temp, const fs::path& target) {
  if (replaceExecutableMidSwapForTest != nullptr) replaceExecutableMidSwapForTest(temp, target);
}

}  // namespace

#ifdef _WIN32

namespace {

std::string moveFailed(const fs::path& from, const fs::path& to, DWORD code) {
  return "rename " + show(from) + " " + show(to) + ": " + SystemErrorText(code);
}

}  // namespace

fs::path ExecutablePath() {
  static const fs::path path = [] {
    std::wstring buf(MAX_PATH, L'\0');
    while (buf.size() <= 65536) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return fs::path();
      if (n < buf.size()) {
        buf.resize(n);
        return fs::path(buf);
      }
      buf.resize(buf.size() * 2);
    }
    return fs::path();
  }();
  return path;
}

// Windows lets a running executable be renamed but not overwritten or
// deleted: the running file goes aside as NAME.old and stays there until the
// next replacement removes it (by then the process that ran it has usually
// ended).
ReplaceOutcome ReplaceExecutable(const fs::path& source, const fs::path& target) {
  ReplaceOutcome out;
  DWORD attrs = GetFileAttributesW(target.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    out.error = "stat " + show(target) + ": " + SystemErrorText(GetLastError());
    return out;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.error = show(target) + ": not a regular file";
    return out;
  }
  const fs::path temp = tempBeside(target);
  fs::path backup = backupOf(target);

  DeleteFileW(temp.c_str());
  if (!CopyFileW(source.c_str(), temp.c_str(), FALSE)) {
    out.error = "copy " + show(source) + " " + show(temp) + ": " + SystemErrorText(GetLastError());
    DeleteFileW(temp.c_str());
    return out;
  }
  if (!DeleteFileW(backup.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    // The backup of the previous replacement still runs (this process was
    // not restarted since): set this one aside under a name of its own.
    backup += "." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(GetTickCount64());
  }
  if (!MoveFileExW(target.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    out.error = moveFailed(target, backup, GetLastError());
    DeleteFileW(temp.c_str());
    return out;
  }
  midSwap(temp, target);
  if (!MoveFileExW(temp.c_str(), target.c_str(), 0)) {
    out.error = moveFailed(temp, target, GetLastError());
    if (!MoveFileExW(backup.c_str(), target.c_str(), 0)) {
      out.rollbackError = moveFailed(backup, target, GetLastError());
    }
    DeleteFileW(temp.c_str());
    return out;
  }
  DeleteFileW(backup.c_str());  // fails while it runs; removed next time
  return out;
}

#else

namespace {

std::string sysText(int err) { return std::generic_category().message(err); }

std::string renameFailed(const fs::path& from, const fs::path& to, int err) {
  return "rename " + show(from) + " " + show(to) + ": " + sysText(err);
}

// Copies the whole of source into a new file at temp with the given mode.
// The error text, empty on success; a failed copy leaves no temp file.
std::string copyToNew(const fs::path& source, const fs::path& temp, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "open " + show(source) + ": " + sysText(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return show(source) + ": not a regular file";
  }
  ::unlink(temp.c_str());  // left over from an interrupted replacement
  int outFd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (outFd < 0) {
    int err = errno;
    ::close(in);
    return "create " + show(temp) + ": " + sysText(err);
  }
  std::string error;
  char buf[1 << 16];
  while (error.empty()) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read " + show(source) + ": " + sysText(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && error.empty();) {
      ssize_t w = ::write(outFd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) error = "write " + show(temp) + ": " + sysText(errno);
      else done += w;
    }
  }
  // The target's permission bits (the executable bit above all), not the
  // ones the umask left.
  if (error.empty() && ::fchmod(outFd, mode) != 0) error = "chmod " + show(temp) + ": " + sysText(errno);
  if (error.empty() && ::fsync(outFd) != 0) error = "sync " + show(temp) + ": " + sysText(errno);
  if (::close(outFd) != 0 && error.empty()) error = "close " + show(temp) + ": " + sysText(errno);
  ::close(in);
  if (!error.empty()) ::unlink(temp.c_str());
  return error;
}

}  // namespace

fs::path ExecutablePath() {
  // Read once: after the file has been replaced, /proc/self/exe names the
  // removed old file ("... (deleted)"), no longer the executable's path.
  static const fs::path path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return path;
}

ReplaceOutcome ReplaceExecutable(const fs::path& source, const fs::path& target) {
  ReplaceOutcome out;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    out.error = "stat " + show(target) + ": " + sysText(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = show(target) + ": not a regular file";
    return out;
  }
  const fs::path temp = tempBeside(target);
  const fs::path backup = backupOf(target);

  out.error = copyToNew(source, temp, st.st_mode & 07777);
  if (!out.error.empty()) return out;

  // The backup keeps the old file at a known name until the new one stands
  // at the target's path (a stale backup is replaced by this rename).
  if (::rename(target.c_str(), backup.c_str()) != 0) {
    out.error = renameFailed(target, backup, errno);
    ::unlink(temp.c_str());
    return out;
  }
  midSwap(temp, target);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    out.error = renameFailed(temp, target, errno);
    if (::rename(backup.c_str(), target.c_str()) != 0) out.rollbackError = renameFailed(backup, target, errno);
    ::unlink(temp.c_str());
    return out;
  }
  // The running process keeps its open image; only the name goes.
  ::unlink(backup.c_str());
  return out;
}

#endif

}  // namespace tenvo::platform
