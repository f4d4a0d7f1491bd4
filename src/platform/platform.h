// The few calls that differ between Windows (where the service runs) and the
// POSIX build machines: local time with its zone offset, stack traces, the
// socket calls of the local HTTP service, opening files for it to serve,
// replacing the running executable and starting its new release.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tenvo::platform {

// Local calendar time of t and the zone's offset from UTC in seconds.
struct LocalTime {
  std::tm tm{};
  long utcOffsetSeconds = 0;
};
LocalTime ToLocalTime(std::time_t t);

// One frame of a stack trace: the function's name where the executable tells
// it (C++ names demangled; empty when unknown), and the frame as printed in a
// trace, one line without its line feed.
struct StackFrame {
  std::string function;
  std::string text;
};

// The calling thread's stack, innermost first. The first frames may belong to
// the capture itself (and to a sanitizer's interceptor): callers that want to
// start at some function find it by name.
std::vector<StackFrame> CaptureStack();

}  // namespace tenvo::platform

namespace tenvo::platform {

// Socket options for a listening socket: never shared with a live listener, so
// a second copy of the service cannot listen on the same port. On POSIX the
// address may be taken over from a closed socket still in TIME_WAIT; Windows'
// exclusive use may keep the port until connections the previous listener
// accepted and closed have left TIME_WAIT.
void SetListenSocketOptions(intptr_t socket);

// True when this machine can make IPv6 sockets.
bool Ipv6Available();

// Tries to bind a listening socket to host:port the way the HTTP service will
// (an IPv6 socket takes IPv4 connections too). The error is the operating
// system's text, empty when the address is free; badAddress tells an address
// that can never be had here (the host does not resolve, or is not one of this
// machine's) from one that is taken.
struct ListenProbe {
  std::string error;
  bool badAddress = false;
};
ListenProbe ProbeListen(const std::string& host, int port);

// Lets a listening socket queue up to `backlog` connections that wait to be
// accepted, where the system allows changing it after listen().
void WidenListenBacklog(intptr_t socket, int backlog);

// Waits until the socket can be read (or written), or timeoutMs passes. Ready
// includes a closed or failed connection: the next read or write tells which.
enum class SocketWait { kReady, kTimeout, kError };
SocketWait WaitSocket(intptr_t socket, bool forWrite, int timeoutMs);

// One recv or send: the byte count, 0 when the peer closed (receiving), -1 on
// an error. Sending never raises SIGPIPE.
int64_t ReceiveSome(intptr_t socket, char* buf, size_t n);
int64_t SendSome(intptr_t socket, const char* buf, size_t n);

// The numeric address and port of the socket's peer (or its own end).
bool SocketAddress(intptr_t socket, bool peer, std::string& ip, int& port);

// A numeric IPv4 or IPv6 address as 16 bytes (IPv4 as its IPv4-mapped IPv6
// form, so "127.0.0.1" and "::ffff:127.0.0.1" are the same); nothing for text
// that is no numeric address.
std::optional<std::array<uint8_t, 16>> ParseIPAddress(const std::string& text);

// When the process has no standard error to write to (a Windows program
// without a console, started without one handed to it), sends what is
// written to stderr to the end of the file at path (UTF-8) and returns true;
// otherwise leaves standard error as it is and returns false.
bool StandardErrorToFile(const std::string& path);

// The file of the running executable.
std::filesystem::path ExecutablePath();

// Replaces the file target (the running executable) with the whole content of
// source: the new content is written beside target first, then swapped in by
// renames (on Windows the running file is renamed aside, since it cannot be
// overwritten while it runs). error is the replacement's failure text, empty on
// success; rollbackError is set when putting the old file back failed as well,
// so that target may be missing.
struct ReplaceOutcome {
  std::string error;
  std::string rollbackError;
};
ReplaceOutcome ReplaceExecutable(const std::filesystem::path& source, const std::filesystem::path& target);

// Ends the sending side only: the peer sees the end of what was sent, and what
// it still sends can be read (and dropped) before the socket is closed.
void ShutdownSend(intptr_t socket);

// Shuts the connection down both ways and closes the socket.
void CloseSocket(intptr_t socket);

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

#include <memory>

namespace tenvo::platform {

// A regular file opened for reading. Opening never waits (a named pipe or a
// device is refused, not opened), and realPath() is the path of what was
// actually opened, read back from the open handle: a link swapped in after
// the caller checked the path cannot send the reads elsewhere unnoticed.
class RegularFile {
 public:
  // nullptr with the reason in `error` when the path cannot be opened or is
  // not a regular file.
  static std::unique_ptr<RegularFile> Open(const std::filesystem::path& path, std::string& error);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  uint64_t size() const { return size_; }
  const std::filesystem::path& realPath() const { return realPath_; }
  // Reads up to n bytes at offset: the count, 0 at the end, -1 on an error.
  int64_t ReadAt(uint64_t offset, char* buf, size_t n) const;

 private:
  RegularFile() = default;
  intptr_t handle_ = -1;
  uint64_t size_ = 0;
  std::filesystem::path realPath_;
};

// Stop requests (SIGINT and SIGTERM; on Windows the console's Ctrl-C and
// close events and the service stop). BlockStopSignals must run before any
// other thread exists, so that every thread inherits the block and the
// request reaches WaitForStopRequest only.
void BlockStopSignals();
// Blocks until a stop is requested; returns a name for the log ("SIGTERM"),
// or the reason given to RequestStop.
std::string WaitForStopRequest();
// Asks the waiting thread to stop the service as a stop signal would, with
// reason as the name it returns (the service ending itself for an update).
// On POSIX this sends SIGTERM to the process: BlockStopSignals must have run.
void RequestStop(const std::string& reason);

// The IP addresses of this machine's network interfaces, read afresh at each
// call (a shop PC's address may change while the service runs), in the form
// ParseIPAddress gives (IPv6 without its scope). Empty with the reason in
// *error when the system cannot list them.
std::vector<std::array<uint8_t, 16>> LocalInterfaceAddresses(std::string* error = nullptr);

// Starts program (a path relative to the caller's working directory) with
// args after its name, the caller's environment with extraEnv put over it,
// in workDir (empty: the caller's), as a process of its own that outlives
// the caller: the newly installed service started by the old one just before
// it exits. The new process inherits no file or socket (so not the old
// listener's port) beyond standard output and error, has no input, and takes
// stop signals again. Returns "" once it is started, else the reason.
// On POSIX it stays the caller's child until the caller ends; a thread of the
// caller reaps it if it ends first, so that none is left a zombie.
std::string StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& extraEnv,
                          const std::filesystem::path& workDir);

// This process's id, for a new release's log to name the one it replaces.
unsigned long CurrentProcessId();

}  // namespace tenvo::platform
