// A child process of the soak run: one of the four programs, started in its
// own folder with its output appended to one log file across restarts, so
// that the run can kill it, restart it on the same files and ports, and tell
// afterwards how each incarnation ended.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tenvo::soak {

class Child {
 public:
  Child(std::string name, std::filesystem::path exe, std::vector<std::string> args, std::filesystem::path cwd,
        std::filesystem::path log);
  ~Child();

  // Starts a new incarnation; false (with the reason in the log) when fork
  // or exec fails. The log gets a marker line first.
  bool Start(const std::string& why);
  // Whether the current incarnation still runs; reaps it when it ended.
  bool Running();
  // Sends sig to the running incarnation.
  void Signal(int sig);
  // Waits up to timeoutMs for the incarnation to end: its raw wait status,
  // or nothing when it still runs.
  std::optional<int> Wait(int timeoutMs);
  // The wait status of the incarnation that ended last (unseen by Running's
  // callers until taken), then cleared.
  std::optional<int> TakeEnded();

  // Waits up to timeoutMs for text to appear in the log after the current
  // incarnation's marker; false if it ended or the time passed.
  bool WaitForLine(const std::string& text, int timeoutMs);

  // The command line of the incarnations started from now on.
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  int incarnations() const { return incarnations_; }
  const std::filesystem::path& log() const { return log_; }

 private:
  std::string name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
  std::filesystem::path cwd_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int incarnations_ = 0;
  uintmax_t logStart_ = 0;
  std::optional<int> ended_;
};

// "exit 0", "signal 9", from a raw wait status.
std::string DescribeStatus(int status);

}  // namespace tenvo::soak
