#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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

#ifdef _WIN32

namespace {

// GetFinalPathNameByHandle answers "\\?\C:\dir" or "\\?\UNC\server\share";
// std::filesystem::canonical answers "C:\dir" and "\\server\share".
fs::path withoutVerbatimPrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\\\" + p.substr(8));
  if (p.rfind(L"\\\\?\\", 0) == 0) return fs::path(p.substr(4));
  return fs::path(p);
}

}  // namespace

std::unique_ptr<RegularFile> RegularFile::Open(const fs::path& path, std::string& error) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = "open " + PathToUtf8(path) + ": " + SystemErrorText(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    error = PathToUtf8(path) + ": not a regular file";
    return nullptr;
  }
  std::wstring real(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, real.data(), static_cast<DWORD>(real.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= real.size()) {
    CloseHandle(h);
    error = PathToUtf8(path) + ": cannot tell its real path";
    return nullptr;
  }
  real.resize(n);
  auto file = std::unique_ptr<RegularFile>(new RegularFile());
  file->handle_ = reinterpret_cast<intptr_t>(h);
  file->size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  file->realPath_ = withoutVerbatimPrefix(real);
  return file;
}

RegularFile::~RegularFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

int64_t RegularFile::ReadAt(uint64_t offset, char* buf, size_t n) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1 << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, &at)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

#else

std::unique_ptr<RegularFile> RegularFile::Open(const fs::path& path, std::string& error) {
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "open " + path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path.string() + ": not a regular file";
    return nullptr;
  }
  // The path of what was opened, told by the descriptor itself: whatever the
  // links on the way pointed to at the moment of opening.
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) real = fs::canonical(path, ec);  // no /proc: the path as resolved now
  if (ec) {
    ::close(fd);
    error = path.string() + ": cannot tell its real path";
    return nullptr;
  }
  auto file = std::unique_ptr<RegularFile>(new RegularFile());
  file->handle_ = fd;
  file->size_ = static_cast<uint64_t>(st.st_size);
  file->realPath_ = std::move(real);
  return file;
}

RegularFile::~RegularFile() { ::close(static_cast<int>(handle_)); }

int64_t RegularFile::ReadAt(uint64_t offset, char* buf, size_t n) const {
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

#endif

}  // namespace tenvo::platform
