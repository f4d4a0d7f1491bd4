// Starting the newly installed release as a process of its own. The started
// program is the small release stand-in (support/release_app.cpp), which
// writes a report of how it was started and then waits for a "hold" file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "support/test_support.h"

namespace tenvo::platform {
namespace {

namespace fs = std::filesystem;

// Built beside this test executable.
fs::path releaseApp() { return ExecutablePath().parent_path() / TENVO_RELEASE_APP; }

// Waits for a file the started program writes whole (it renames it into
// place), with a deadline far beyond any start-up.
bool waitForFile(const fs::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The report's "key=value" lines by key, and its "arg=" lines in order.
struct Report {
  std::map<std::string, std::string> values;
  std::vector<std::string> args;
};

Report readReport(const fs::path& p) {
  Report r;
  std::istringstream in(testing::ReadFile(p));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      r.values[line] = "";
    } else if (line.compare(0, eq, "arg") == 0) {
      r.args.push_back(line.substr(eq + 1));
    } else {
      r.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return r;
}

// Arguments for a report written to `report`; the program then waits for
// `hold` ("-": ends at once).
std::vector<std::string> reportArgs(const fs::path& report, const std::string& hold,
                                    const std::string& envNames, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--write", PathToUtf8(fs::absolute(report)), hold, envNames};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Lets a held program end when the test does, however the test ends, and
// waits until it has (it removes the file as it ends): its folder is removed
// next, and the file with it.
class Hold {
 public:
  explicit Hold(fs::path p) : path_(fs::absolute(p)) {}
  ~Hold() {
    testing::WriteFile(path_, "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(path_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string arg() const { return PathToUtf8(path_); }

 private:
  fs::path path_;
};

// A variable of this process's environment, put back as it was afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value) : name_(name) { set(value.c_str()); }
  ~ScopedEnv() { set(nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    const std::wstring v = value != nullptr ? PathFromUtf8(value).wstring() : L"";
    SetEnvironmentVariableW(PathFromUtf8(name_).c_str(), value != nullptr ? v.c_str() : nullptr);
#else
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
};

TEST(StartDetachedTest, ProgramGetsItsArgumentsEnvironmentAndFolder) {
  testing::ScratchDir dir;
  const fs::path work = dir.path() / PathFromUtf8("新版本 work");
  fs::create_directory(work);
  ScopedEnv overridden("TENVO_DETACHED_OVERRIDDEN", "old value");
  ScopedEnv kept("TENVO_DETACHED_KEPT", "kept 值");

  // What a command line must carry through: blanks, quotes, backslashes
  // before quotes and at the end, empty text, tabs, Chinese.
  const std::vector<std::string> awkward = {
      "plain", "with space", "", "quote\"inside", "\"quoted\"", R"(back\slash)", R"(trailing\)",
      R"(trailing blank\ )", R"(blank then trailing \)", R"(\\server\share\)", R"(a\"b)", R"(a\\"b c)",
      "tab\there", "门店 参数", "--dir=C:\\Program Files\\tenvo\\",
  };
  const std::vector<std::pair<std::string, std::string>> extraEnv = {
      {"TENVO_DETACHED_OVERRIDDEN", "new value"},
      {"TENVO_DETACHED_ADDED", "a=b 自动更新"},
  };
  const std::string names = "TENVO_DETACHED_OVERRIDDEN,TENVO_DETACHED_ADDED,TENVO_DETACHED_KEPT";
  const std::string err = StartDetached(releaseApp(), reportArgs("report", "-", names, awkward), extraEnv, work);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(waitForFile("report"));

  Report r = readReport("report");
  EXPECT_EQ(r.args, awkward);
  EXPECT_EQ(r.values["env TENVO_DETACHED_OVERRIDDEN"], "new value");
  EXPECT_EQ(r.values["env TENVO_DETACHED_ADDED"], "a=b 自动更新");
  EXPECT_EQ(r.values["env TENVO_DETACHED_KEPT"], "kept 值");
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(PathFromUtf8(r.values["cwd"]), work, ec)) << r.values["cwd"];
}

TEST(StartDetachedTest, FailuresNameWhatWasWrong) {
  testing::ScratchDir dir;
  testing::WriteFile("notes.txt", "not a program\n");
  fs::create_directory("work");
  struct Case {
    fs::path program;
    fs::path workDir;
    std::vector<std::pair<std::string, std::string>> env;
    std::string named;  // what the error text must mention
  };
  const std::vector<Case> cases = {
      {"no-such-release.exe", "work", {}, "no-such-release.exe"},
      {"notes.txt", "work", {}, "notes.txt"},
      {releaseApp(), "gone", {}, "gone"},
      {releaseApp(), "work", {{"A=B", "c"}}, "A=B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PathToUtf8(c.program));
    const std::string err = StartDetached(c.program, reportArgs("report", "-", ""), c.env, c.workDir);
    EXPECT_THAT(err, ::testing::HasSubstr(c.named));
  }
  EXPECT_FALSE(fs::exists("report"));
}

#ifndef _WIN32

// The old service's listening socket (opened without close-on-exec, as a
// library may) must not live on in the new process, or the new release could
// never listen on the port while it runs.
TEST(StartDetachedTest, ListeningSocketOfTheCallerIsNotInherited) {
  testing::ScratchDir dir;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);

  Hold hold("hold");
  ASSERT_EQ(StartDetached(releaseApp(), reportArgs("report", hold.arg(), ""), {}, dir.path()), "");
  ASSERT_TRUE(waitForFile("report"));  // it runs, and waits for "hold"
  close(listener);

  int next = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(next, 0);
  EXPECT_EQ(bind(next, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(listen(next, 4), 0);
  close(next);
}

// The service blocks the stop signals in every thread and may ignore others;
// the new release must start as any program does, in a session of its own
// with no input, or it could not be stopped.
TEST(StartDetachedTest, NewProcessStartsWithNothingOfTheCaller) {
  testing::ScratchDir dir;
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
  struct sigaction ignore {}, previousUsr2 {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &previousUsr2);
  int file = open("open-file", O_WRONLY | O_CREAT, 0644);  // no close-on-exec

  const std::string err = StartDetached(releaseApp(), reportArgs("report", "-", ""), {}, dir.path());
  close(file);
  sigaction(SIGUSR2, &previousUsr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(waitForFile("report"));

  Report r = readReport("report");
  EXPECT_EQ(r.values["blocked"], "");
  EXPECT_EQ(r.values["ignored"], "");
  EXPECT_EQ(r.values["fds"], "0 1 2");
  EXPECT_EQ(r.values["stdin"], "/dev/null");
  EXPECT_EQ(r.values["sid"], r.values["pid"]);
}

// State of a process as /proc tells it ('Z' for a zombie) when it is a child
// of this process; 0 when it is gone or not ours.
char childState(const std::string& pid) {
  std::string stat = testing::ReadFile("/proc/" + pid + "/stat");
  // "pid (name) S ppid ...": the name may hold blanks, so read after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long ppid = 0;
  rest >> state >> ppid;
  return ppid == getpid() ? state : 0;
}

TEST(StartDetachedTest, ProgramsThatEndLeaveNoZombies) {
  testing::ScratchDir dir;
  std::vector<std::string> pids;
  for (int i = 0; i < 3; ++i) {
    const std::string report = "report-" + std::to_string(i);
    ASSERT_EQ(StartDetached(releaseApp(), reportArgs(report, "-", ""), {}, dir.path()), "");
    ASSERT_TRUE(waitForFile(report));
    pids.push_back(readReport(report).values["pid"]);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const std::string& pid : pids) {
    while (childState(pid) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(childState(pid), 0) << "process " << pid << " is still a child of this one";
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace tenvo::platform
