/*
 * Runs a program by fork and exec and keeps the wait status of the last one reaped. Start notes
 * where the new incarnation's output begins in the log, and WaitForLine searches from there.
 * Running is the one place that calls waitpid, so Wait and the destructor go through it to notice
 * an end; the status then stays in ended_ until TakeEnded hands it out.
 */
#include "soak/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tenvo::soak {

namespace fs = std::filesystem;

Child::Child(std::string name, fs::path exe, std::vector<std::string> args, fs::path cwd, fs::path log)
    : name_(std::move(name)),
      exe_(std::move(exe)),
      args_(std::move(args)),
      cwd_(std::move(cwd)),
      log_(std::move(log)) {}

Child::~Child() {
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    Wait(10000);
  }
}

bool Child::Start(const std::string& why) {
  if (pid_ > 0 && Running()) return true;
  {
    std::ofstream out(log_, std::ios::app);
    out << "=== soak: start " << name_ << " #" << (incarnations_ + 1) << " (" << why << ") ===\n";
  }
  std::error_code ec;
  // The marker's stream is closed by now, so this size lies just past the marker, and WaitForLine
  // finds neither the marker's own text nor that of earlier incarnations.
  logStart_ = fs::file_size(log_, ec);
  std::vector<std::string> argv = {exe_.string()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int fd = open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // _exit skips the exit handlers and stdio buffers copied from the parent. A failed chdir shows
    // as exit 126, a failed exec as 127.
    if (chdir(cwd_.c_str()) != 0) _exit(126);
    execv(cargv[0], cargv.data());
    std::fprintf(stderr, "soak: cannot run %s\n", cargv[0]);
    _exit(127);
  }
  pid_ = pid;
  ++incarnations_;
  return true;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) ended_ = status;
  // A reaped pid may be given to another process, so it is forgotten here and Signal cannot hit a
  // stranger.
  pid_ = -1;
  return false;
}

void Child::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> Child::Wait(int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return TakeEnded();
}

std::optional<int> Child::TakeEnded() {
  auto e = ended_;
  ended_.reset();
  return e;
}

bool Child::WaitForLine(const std::string& text, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(logStart_));
    std::stringstream ss;
    ss << in.rdbuf();
    // Searched before the check for an end, so a line from a child that has already exited still
    // counts.
    if (ss.str().find(text) != std::string::npos) return true;
    if (!Running() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace tenvo::soak
