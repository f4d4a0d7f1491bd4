/*
 * Gives tests a scratch working directory, a log capture, child processes with captured output,
 * and raw TCP connections. Child processes and sockets each have a POSIX and a Windows form; a
 * thin layer of socket wrappers lets the connection code above it be written once. A child's
 * output goes to two files in the temp folder, so it can be read while the child runs, and until
 * the Process object is destroyed. Wait is the one place that records an exit status, and Running,
 * Kill and Signal build on it. ReadAnswer keeps surplus bytes in pending_, where the next
 * ReadAnswer or ReadUntilClosed finds them.
 */
#include "support/test_support.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>

#include <spdlog/sinks/base_sink.h>

#include "log/logger.h"

namespace tenvo::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::random_device rd;
  previous_ = fs::current_path();
  for (;;) {
    path_ = fs::temp_directory_path() / ("tenvo-test-" + std::to_string(rd()));
    // create_directory returns false when the folder already exists, so a name clash draws another
    // number and leftovers are never reused. Other failures throw, which also ends the loop.
    if (fs::create_directory(path_)) break;
  }
  fs::current_path(path_);
}

ScratchDir::~ScratchDir() {
  // The working directory is put back first, since Windows will not remove a folder that is in use
  // as one. The error_code overloads keep a failed clean-up from throwing out of the destructor.
  std::error_code ec;
  fs::current_path(previous_, ec);
  fs::remove_all(path_, ec);
}

// The lines in memory. The test reads them under the lock the logging threads
// write them under.
class LogCaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  // base_sink calls this with mutex_ already held. Locking it again here would deadlock, as
  // std::mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

LogCapture::LogCapture() : sink_(std::make_shared<LogCaptureSink>()) { log::Logger.setSink(sink_); }

// Passes null, not the sink that was set before, so captures do not nest: the end of an inner one
// does not bring the outer one back.
LogCapture::~LogCapture() { log::Logger.setSink(nullptr); }

std::string LogCapture::text() const { return sink_->text(); }

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // The cast comes first because char may be signed: a byte of 0x80 or more would otherwise give
    // a negative index. 0x1F gives index 1, then 15, so "1F".
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  // A file that cannot be opened reads as "", the same as an empty one. Stdout() and Stderr() rely
  // on this when the child has not created its files yet.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // Binary mode keeps "\n" from becoming "\r\n" on Windows. The stream closes on return, so a
  // following ReadFile sees the whole content.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tenvo::testing

// Child processes: fork and exec here, CreateProcess on Windows (below).
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tenvo::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& cwd) {
  static int counter = 0;
  // The process id separates test programs running at the same time, the counter the children of
  // one program.
  const std::string stem = "proc-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  out_ = fs::temp_directory_path() / (stem + ".out");
  err_ = fs::temp_directory_path() / (stem + ".err");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // From here to _exit the code runs in the child. A bad folder or program therefore shows up as
    // exit status 127 from Wait, not as an exception from the constructor. A relative program path
    // is resolved against cwd, as chdir comes first.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The pointers borrow from program and args, which stay alive until execv replaces the process
    // image. execv needs the closing null pointer to find the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and the buffered output that fork copied from the test
    // program; exit would run and write them a second time.
    _exit(127);
  }
}

Process::~Process() {
  Kill();
  std::error_code ec;
  fs::remove(out_, ec);
  fs::remove(err_, ec);
}

int Process::Wait(int timeoutMs) {
  // A child can be reaped only once, so later calls must answer from the stored status; its pid
  // may by then belong to another process.
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after the poll, so a timeout of 0 still looks once. Running depends on that.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Process::Running() { return Wait(0) < 0; }

void Process::Kill() {
  // Once status_ is set the pid has been reaped and must not be signalled. The Wait below reaps
  // the killed child, so that it does not stay behind as a zombie.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
}

// Running comes first because it reaps a child that has ended: kill also succeeds on a zombie,
// which would make this return true.
bool Process::Signal(int sig) { return pid_ > 0 && Running() && kill(pid_, sig) == 0; }

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

}  // namespace tenvo::testing
#endif  // _WIN32

// Raw loopback connections, over BSD sockets or Winsock. Winsock's headers
// must come before <windows.h>, which the Windows child process below needs.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>

namespace tenvo::testing {

namespace {

#ifdef _WIN32
using RawSocket = SOCKET;
// INVALID_SOCKET has all bits set, so as an intptr_t it is -1, the value fd_ has when there is no
// socket.
constexpr RawSocket kNoSocket = INVALID_SOCKET;

RawSocket openSocket(int family) {
  // Winsock is started once, before the first socket, and stays up.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(family, SOCK_STREAM, 0) : kNoSocket;
}
void closeRaw(RawSocket s) { closesocket(s); }
int pollOne(pollfd& p, int timeoutMs) { return WSAPoll(&p, 1, timeoutMs); }
void setReceiveTimeout(RawSocket s, int timeoutMs) {
  DWORD ms = static_cast<DWORD>(timeoutMs);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
int64_t sendRaw(RawSocket s, const char* data, size_t n) { return ::send(s, data, static_cast<int>(n), 0); }
int64_t recvRaw(RawSocket s, char* buf, size_t n) { return ::recv(s, buf, static_cast<int>(n), 0); }
#else
using RawSocket = int;
constexpr RawSocket kNoSocket = -1;

RawSocket openSocket(int family) { return ::socket(family, SOCK_STREAM, 0); }
void closeRaw(RawSocket s) { close(s); }
int pollOne(pollfd& p, int timeoutMs) { return poll(&p, 1, timeoutMs); }
void setReceiveTimeout(RawSocket s, int timeoutMs) {
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
// MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end the
// test program.
int64_t sendRaw(RawSocket s, const char* data, size_t n) { return ::send(s, data, n, MSG_NOSIGNAL); }
int64_t recvRaw(RawSocket s, char* buf, size_t n) { return ::recv(s, buf, n, 0); }
#endif

RawSocket rawOf(intptr_t fd) { return static_cast<RawSocket>(fd); }

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Reads what is there within timeoutMs: the byte count, 0 when the peer
// closed, -1 on a timeout or an error.
int64_t readSome(intptr_t fd, std::string& into, int timeoutMs) {
  pollfd p{};
  p.fd = rawOf(fd);
  p.events = POLLIN;
  // A close by the peer also counts as readable, so it gets past this line and recv reports it as
  // 0.
  if (pollOne(p, timeoutMs) <= 0) return -1;
  char buf[65536];
  const int64_t n = recvRaw(rawOf(fd), buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
  return n;
}

}  // namespace

int FreeLoopbackPort() {
  RawSocket s = openSocket(AF_INET);
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
  // socket is closed before the return, so the port is not reserved for the caller.
  sockaddr_in addr = loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  closeRaw(s);
  return ntohs(addr.sin_port);
}

std::string RawHttp(int port, const std::string& method, const std::string& target) {
  RawSocket s = openSocket(AF_INET);
  sockaddr_in addr = loopback(port);
  if (s == kNoSocket || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (s != kNoSocket) closeRaw(s);
    return "";
  }
  setReceiveTimeout(s, 5000);
  // "Connection: close" asks the server to end the connection after its answer, so the loop below
  // can read to the end without parsing lengths. A 5 second silence ends it too, with whatever has
  // arrived by then.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" +
                    "Connection: close\r\n\r\n";
  sendRaw(s, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (;;) {
    const int64_t n = recvRaw(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  closeRaw(s);
  return out;
}

RawConnection::RawConnection(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // v4 and v6 are two views of the same storage, and ss_family below reads the family set through
  // either. A host that is no address literal, such as "localhost", is not looked up and leaves
  // the object unconnected.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return;
  }
  RawSocket s = openSocket(addr.ss_family);
  if (s == kNoSocket) return;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    closeRaw(s);
    return;
  }
  fd_ = static_cast<intptr_t>(s);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) closeRaw(rawOf(fd_));
}

bool RawConnection::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from done until all are handed
    // over.
    const int64_t n = sendRaw(rawOf(fd_), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawConnection::ReadUntilClosed(int timeoutMs) {
  std::string out = std::move(pending_);
  // A moved-from string has no specified content, so it is cleared to keep the bytes from being
  // handed out twice.
  pending_.clear();
  // The timeout starts anew with each piece received, so the whole call may last longer than
  // timeoutMs.
  while (fd_ >= 0 && readSome(fd_, out, timeoutMs) > 0) {
  }
  return out;
}

std::string RawConnection::ReadAnswer(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string& in = pending_;
  for (;;) {
    size_t headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t length = 0;
      std::string head = in.substr(0, headEnd);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break ties the match to the start of a header line, so
      // "x-content-length:" does not match. The pattern is 17 characters long, hence the offset of
      // the number. Without the header the length stays 0 and the answer ends with its head.
      size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
      if (in.size() >= headEnd + 4 + length) {
        std::string answer = in.substr(0, headEnd + 4 + length);
        // Only this answer is removed; bytes after it belong to the next one on the same
        // connection. With headEnd 40 and length 5, 49 bytes go.
        in.erase(0, answer.size());
        return answer;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so one deadline covers the whole answer. On a
    // timeout the partial answer stays in pending_ for a later call.
    if (fd_ < 0 || left.count() <= 0 || readSome(fd_, in, static_cast<int>(left.count())) <= 0) {
      return "";
    }
  }
}

bool RawConnection::ClosedByPeer(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (fd_ < 0) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{};
    p.fd = rawOf(fd_);
    p.events = POLLIN;
    // The wait is never negative, as a negative one would block without limit. At 0 it still polls
    // once, so a close that has already arrived is noticed.
    if (pollOne(p, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
    char buf[4096];
    if (recvRaw(rawOf(fd_), buf, sizeof buf) <= 0) return true;  // closed (or reset)
  }
}

}  // namespace tenvo::testing

#ifdef _WIN32
// The Windows form of the child process: CreateProcess with the standard
// handles on files, waited for through its process handle. The sending of
// signals has no Windows form.
#include <windows.h>

#include <chrono>
#include <stdexcept>

namespace tenvo::testing {

namespace {

// One command-line argument quoted as CommandLineToArgvW reads it back.
std::wstring quoteArgument(const std::wstring& arg) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote, so one backslash and a quote become three and a quote. Elsewhere they are copied
    // unchanged.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled to keep it from being escaped.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

HANDLE inheritableFile(const fs::path& p, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Sharing for read and write lets the test read the output while the child still has the file
  // open.
  return CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& cwd) {
  static int counter = 0;
  const std::string stem = "proc-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(++counter);
  out_ = fs::temp_directory_path() / (stem + ".out");
  err_ = fs::temp_directory_path() / (stem + ".err");
  // CreateProcessW gets no separate program name below and takes it from the start of this line.
  // It may write into the buffer, so cmd is not const.
  std::wstring cmd = quoteArgument(fs::path(program).wstring());
  for (const std::string& a : args) cmd += L" " + quoteArgument(fs::path(a).wstring());

  HANDLE in = inheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritableFile(out_, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritableFile(err_, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = cwd.wstring();
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      dir.c_str(), &si, &pi);
  // The child has inherited its own copies, so the parent's are closed whether or not the start
  // succeeded.
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!started) throw std::runtime_error("CreateProcess failed: " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
}

Process::~Process() {
  Kill();
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
  std::error_code ec;
  fs::remove(out_, ec);
  fs::remove(err_, ec);
}

int Process::Wait(int timeoutMs) {
  if (status_ >= 0) return status_;
  if (WaitForSingleObject(static_cast<HANDLE>(handle_), static_cast<DWORD>(timeoutMs)) !=
      WAIT_OBJECT_0) {
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
  status_ = static_cast<int>(code);
  return status_;
}

bool Process::Running() { return Wait(0) < 0; }

void Process::Kill() {
  if (handle_ != nullptr && status_ < 0) {
    // 137 is what the POSIX form reports for a child ended by SIGKILL, so a killed child looks the
    // same on both.
    TerminateProcess(static_cast<HANDLE>(handle_), 137);
    Wait(5000);
  }
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

}  // namespace tenvo::testing
#endif  // _WIN32
