/*
 * Turns a Windows error code into UTF-8 text: the system's UTF-16 message is fetched, trimmed and
 * converted, and "error N" stands in when nothing is left.
 */
#include "platform/system_error.h"

#ifdef _WIN32

#include <windows.h>

namespace tenvo::platform {

std::string SystemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast; LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n != 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  // The first call only measures; the explicit length keeps a terminator out of the count.
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out.empty() ? "error " + std::to_string(code) : out;
}

}  // namespace tenvo::platform

#endif
