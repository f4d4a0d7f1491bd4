#include "platform/platform.h"

#include <cstdlib>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <cxxabi.h>
#include <execinfo.h>
#endif

namespace tenvo::platform {

namespace {

constexpr int kMaxFrames = 48;

#ifndef _WIN32
// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; we print
// "\tdemangled+0x1f (binary)" so that a reader sees C++ names.
std::string describeFrame(const char* symbol) {
  std::string s(symbol);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  auto close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return "\t" + s;
  std::string binary = s.substr(0, open);
  std::string name;
  std::string offset;
  if (plus != std::string::npos && plus < close) {
    name = s.substr(open + 1, plus - open - 1);
    offset = s.substr(plus, close - plus);
  } else {
    name = s.substr(open + 1, close - open - 1);
  }
  if (!name.empty()) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) name = demangled.get();
  } else {
    name = s.substr(close + 1);  // no symbol: keep the address
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  }
  return "\t" + name + offset + " (" + binary + ")";
}
#endif

}  // namespace

std::string StackTrace(int skip) {
  std::string out;
#ifdef _WIN32
  void* frames[kMaxFrames];
  USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip + 1), kMaxFrames, frames, nullptr);
  char buf[32];
  for (USHORT i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "\t%p", frames[i]);
    if (!out.empty()) out += '\n';
    out += buf;
  }
#else
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return "\t(stack trace unavailable)";
  for (int i = skip + 1; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += describeFrame(symbols[i]);
  }
  std::free(symbols);
#endif
  return out;
}

}  // namespace tenvo::platform
