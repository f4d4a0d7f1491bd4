#include "platform/platform.h"

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#endif

namespace tenvo::platform {

#ifdef _WIN32

// A program linked for the Windows GUI subsystem starts without a console:
// unless whoever started it handed it a standard error, what the program
// writes there goes nowhere. Such a process sends it to the file instead.
bool StandardErrorToFile(const std::string& path) {
  HANDLE given = GetStdHandle(STD_ERROR_HANDLE);
  if (given != nullptr && given != INVALID_HANDLE_VALUE && GetFileType(given) != FILE_TYPE_UNKNOWN) {
    return false;
  }
  // Binary: the lines end in a line feed alone, like the log's own.
  const std::wstring file = PathFromUtf8(path).wstring();
  if (!_wfreopen(file.c_str(), L"ab", stderr)) {
#if defined(__MINGW32__) && !defined(_UCRT)
    // Some forms of the C runtime (wine's) refuse to reopen a stream that
    // never had a file: the file then goes under descriptor 2 and the stream
    // is bound to that descriptor by hand.
    const int fd = _wopen(file.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    const int bound = _dup2(fd, 2);
    _close(fd);
    if (bound != 0) return false;
    stderr->_file = 2;
    stderr->_flag = _IOWRT;
#else
    return false;
#endif
  }
  // Every diagnostic reaches the file at once, between the log's own lines.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  return true;
}

#else

// A POSIX process always has a standard error of some kind (a terminal, a
// file, the service manager's journal): it is left where it is.
bool StandardErrorToFile(const std::string&) { return false; }

#endif

}  // namespace tenvo::platform
