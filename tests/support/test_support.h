// Shared test fixtures: a scratch working directory and a capture of log lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace tenvo::testing {

// A fresh empty folder that is the working directory while the object lives.
// The service resolves "synclogs/", "./file" and the configuration files against
// the working directory, so every test that touches them runs inside one.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

class LogCaptureSink;

// Routes the process logger into memory while the object lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Everything logged so far, one entry per line (plus stack-trace lines).
  // Safe while other threads log.
  std::string text() const;

 private:
  std::shared_ptr<LogCaptureSink> sink_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// Bytes as upper-case hexadecimal digits, two a byte.
std::string ToHex(std::string_view bytes);

}  // namespace tenvo::testing

#include <vector>

namespace tenvo::testing {

// A child process with its standard output and error captured to files.
class Process {
 public:
  // Starts program with args in the folder cwd.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::filesystem::path& cwd);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits up to timeoutMs for the child to end. Returns its exit status, or -1
  // when it is still running, or 128+signal when a signal ended it.
  int Wait(int timeoutMs);
  bool Running();
  void Kill();
  // Sends sig to the child while it runs (SIGTERM asks it to stop); false
  // once it has ended.
  bool Signal(int sig);
  int pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  int pid_ = -1;
  int status_ = -1;
#ifdef _WIN32
  void* handle_ = nullptr;  // the child's process handle, held until it is waited for
#endif
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Sends a raw HTTP/1.1 request (the target exactly as given) to 127.0.0.1:port
// and returns the whole answer, status line included.
std::string RawHttp(int port, const std::string& method, const std::string& target);

// A TCP connection for tests that send exactly the bytes they mean, slowly or
// in pieces, and watch what the server does with the connection.
class RawConnection {
 public:
  // host: an IPv4 or IPv6 address literal.
  RawConnection(const std::string& host, int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Everything the server sends until it closes the connection, or until
  // timeoutMs pass without a byte.
  std::string ReadUntilClosed(int timeoutMs);
  // One answer: its head and a body of Content-Length bytes, or "" when none
  // comes within timeoutMs.
  std::string ReadAnswer(int timeoutMs);
  // True when the server closes the connection within timeoutMs (anything it
  // sends before is read and dropped); false while it stays open.
  bool ClosedByPeer(int timeoutMs);

 private:
  intptr_t fd_ = -1;  // a socket (Winsock's SOCKET on Windows), -1 when none
  std::string pending_;
};

}  // namespace tenvo::testing
