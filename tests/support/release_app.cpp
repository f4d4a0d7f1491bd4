// A small executable standing in for a release of the service: built twice
// for the Windows self-replace test, each release ending with its own exit
// status (TENVO_RELEASE_STATUS). With a file name as argument it first waits
// until that file exists, so that a test can replace it while it runs.
//
//   release_app --write REPORT HOLD NAMES [ARG...]
//
// tells a test how it was started (StartDetached): it writes REPORT, one
// "key=value" a line: its working directory (cwd=), the environment
// variables named in the comma-separated NAMES (env NAME=value, or
// "unset NAME"), each ARG as it arrived (arg=); on POSIX also its process and
// session ids, the signals it has blocked and ignored, its open descriptors
// and what its input is. The report appears whole (written beside, then
// renamed). Then it waits for the file HOLD ("-": none), and removes it as it
// ends, so that the test knows it has.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

bool waitForFile(const fs::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

fs::path pathFromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string utf8Of(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The arguments as UTF-16 text split by the system's rules: main's argv is
// in the ANSI code page, which cannot carry every character.
std::vector<std::string> arguments(int, char**) {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
}

bool environmentValue(const std::string& name, std::string& value) {
  const std::wstring wname = pathFromUtf8(name).wstring();
  const wchar_t* v = _wgetenv(wname.c_str());
  if (v == nullptr) return false;
  value = narrow(v);
  return true;
}
#else
std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool environmentValue(const std::string& name, std::string& value) {
  const char* v = getenv(name.c_str());
  if (v == nullptr) return false;
  value = v;
  return true;
}

// The standard signals (1 to 31) that pass the test.
template <typename Test>
std::string signalsWhere(Test test) {
  std::string out;
  for (int sig = 1; sig < 32; ++sig) {
    if (test(sig)) out += (out.empty() ? "" : " ") + std::to_string(sig);
  }
  return out;
}

void writeProcessState(std::ostream& out) {
  out << "pid=" << getpid() << "\n";
  out << "sid=" << getsid(0) << "\n";
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  out << "blocked=" << signalsWhere([&](int sig) { return sigismember(&mask, sig) == 1; }) << "\n";
  out << "ignored=" << signalsWhere([](int sig) {
    struct sigaction sa {};
    return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
  }) << "\n";
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    std::vector<int> open;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::stoi(e->d_name);
      if (fd != dirfd(d)) open.push_back(fd);
    }
    closedir(d);
    std::sort(open.begin(), open.end());
    for (int fd : open) fds += (fds.empty() ? "" : " ") + std::to_string(fd);
  }
  out << "fds=" << fds << "\n";
  char stdinTarget[256] = {};
  ssize_t n = readlink("/proc/self/fd/0", stdinTarget, sizeof stdinTarget - 1);
  out << "stdin=" << (n > 0 ? std::string(stdinTarget, static_cast<size_t>(n)) : "") << "\n";
}
#endif

int writeReport(const std::vector<std::string>& args) {
  if (args.size() < 5) return 98;
  const fs::path report = pathFromUtf8(args[2]);
  const std::string hold = args[3];
  std::ostringstream out;
  out << "cwd=" << utf8Of(fs::current_path()) << "\n";
  std::istringstream names(args[4]);
  for (std::string name; std::getline(names, name, ',');) {
    std::string value;
    if (environmentValue(name, value)) {
      out << "env " << name << "=" << value << "\n";
    } else {
      out << "unset " << name << "\n";
    }
  }
  for (size_t i = 5; i < args.size(); ++i) out << "arg=" << args[i] << "\n";
#ifndef _WIN32
  writeProcessState(out);
#endif
  fs::path part = report;
  part += ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) return 97;
  }
  std::error_code ec;
  fs::rename(part, report, ec);
  if (ec) return 96;
  if (hold != "-") {
    if (!waitForFile(pathFromUtf8(hold))) return 99;
    fs::remove(pathFromUtf8(hold), ec);
  }
  return TENVO_RELEASE_STATUS;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() > 1 && args[1] == "--write") return writeReport(args);
  if (argc > 1 && !waitForFile(argv[1])) return 99;
  return TENVO_RELEASE_STATUS;
}
