// The few calls that differ between Windows (where the service runs) and the
// POSIX build machines: local time with its zone offset, and stack traces.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tenvo::platform {

// Local calendar time of t and the zone's offset from UTC in seconds.
struct LocalTime {
  std::tm tm{};
  long utcOffsetSeconds = 0;
};
LocalTime ToLocalTime(std::time_t t);

// A readable stack trace of the calling thread, one frame per line, innermost
// first, leaving out the innermost `skip` frames (the logger's own).
std::string StackTrace(int skip);

}  // namespace tenvo::platform

namespace tenvo::platform {

// Socket options for a listening socket: the address may be taken over from a
// closed socket still in TIME_WAIT, but never shared with a live listener, so a
// second copy of the service cannot listen on the same port.
void SetListenSocketOptions(intptr_t socket);

// Tries to bind a listening socket to host:port the way the HTTP service will.
// Returns the operating system's error text, or "" when the address is free.
std::string ProbeListen(const std::string& host, int port);

}  // namespace tenvo::platform

#include <filesystem>
#include <string_view>

namespace tenvo::platform {

// Paths to and from the UTF-8 text the rest of the program uses (on Windows a
// narrow std::string path would be read in the ANSI code page).
inline std::filesystem::path PathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string PathToUtf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace tenvo::platform
