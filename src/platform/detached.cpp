// Starting a program as a process of its own: how the old service hands over
// to its newly installed release just before it exits. What the old process
// holds open (above all its listening socket) must not live on in the new
// one, or the new release could not listen on the service's port.
#include "platform/platform.h"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "platform/system_error.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#endif

namespace tenvo::platform {

namespace fs = std::filesystem;

namespace {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// What every failure text starts with.
std::string failed(const fs::path& program) { return "start " + PathToUtf8(program) + ": "; }

// The checks both systems share: a name that cannot be put in an environment
// block, a working directory that is not there. Empty when all is well, with
// the program as an absolute path in `exe` (so that a relative one means the
// same whatever folder the new process starts in).
std::string checkRequest(const fs::path& program, const EnvList& extraEnv, const fs::path& workDir, fs::path& exe) {
  std::error_code ec;
  exe = fs::absolute(program, ec);
  if (ec) return failed(program) + ec.message();
  for (const auto& [name, value] : extraEnv) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      return failed(exe) + "bad environment variable name \"" + name + "\"";
    }
  }
  if (!workDir.empty() && !fs::is_directory(workDir, ec)) {
    return failed(exe) + "working directory " + PathToUtf8(workDir) + " is not a folder";
  }
  return "";
}

}  // namespace

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument as the C runtime's start-up code (and CommandLineToArgvW) splits
// it back out: quoted when it holds a blank or a quote or is empty; inside the
// quotes a quote is escaped with a backslash, and backslashes are doubled
// only where a quote follows them (the closing one included).
void appendArgument(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    cmd.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

// "NAME=value": the name ends at the first '=' after its first character
// (the per-drive entries "=C:=C:\..." begin with one).
std::wstring nameOf(const std::wstring& entry) {
  size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// The caller's environment with extraEnv put over it (names compared without
// case, as Windows does), sorted by name as CreateProcess expects, each entry
// ended by a NUL and the block by one more.
std::wstring environmentBlock(const EnvList& extraEnv) {
  std::vector<std::wstring> entries;
  if (LPWCH current = GetEnvironmentStringsW()) {
    for (const wchar_t* p = current; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : extraEnv) {
    const std::wstring wname = widen(name);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::wstring& e) { return sameName(nameOf(e), wname); }),
                  entries.end());
    entries.push_back(wname + L"=" + widen(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring na = nameOf(a), nb = nameOf(b);
    return CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(),
                                static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

std::string StartDetached(const fs::path& program, const std::vector<std::string>& args,
                          const EnvList& extraEnv, const fs::path& workDir) {
  fs::path exe;
  if (std::string bad = checkRequest(program, extraEnv, workDir, exe); !bad.empty()) return bad;
  std::error_code ec;
  const fs::path dir = workDir.empty() ? fs::path() : fs::absolute(workDir, ec);

  // The program's own name first, always quoted: a path holds no quotes, and
  // the runtime reads the first argument without backslash escapes.
  std::wstring cmd = L"\"" + exe.wstring() + L"\"";
  for (const std::string& a : args) {
    cmd += L' ';
    appendArgument(cmd, widen(a));
  }
  std::wstring env = environmentBlock(extraEnv);

  // No handle is inherited, no console is shared, and Ctrl-C meant for the
  // old process's group does not reach the new one. Where the caller runs in
  // a job (a service host, a scheduled task), the new process leaves it if
  // the job allows, so that the job's end does not take it along.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD extraFlags) {
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | extraFlags;
    std::wstring line = cmd;  // CreateProcessW may write into it
    return CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags, env.data(),
                          dir.empty() ? nullptr : dir.c_str(), &si, &pi) ? DWORD{0} : GetLastError();
  };
  DWORD code = create(CREATE_BREAKAWAY_FROM_JOB);
  if (code == ERROR_ACCESS_DENIED) code = create(0);  // a job that keeps its processes
  if (code != 0) return failed(exe) + SystemErrorText(code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return "";
}

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

#else

namespace {

// Owns what posix_spawn reads, and frees it on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Every descriptor above standard error is closed in the new process (those
// opened without close-on-exec too), its input is /dev/null, and it leaves
// the caller's session. The service blocks the stop signals in every thread
// and ignores some: the new one starts with none blocked and all at their
// defaults, or it could never be stopped.
int prepare(SpawnSetup& s, const fs::path& dir) {
  int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  if (rc != 0) return rc;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  return rc;
}

// The caller's environment without the names extraEnv sets, then extraEnv.
std::vector<std::string> environmentWith(const EnvList& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                      [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extraEnv) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string StartDetached(const fs::path& program, const std::vector<std::string>& args,
                          const EnvList& extraEnv, const fs::path& workDir) {
  fs::path exe;
  if (std::string bad = checkRequest(program, extraEnv, workDir, exe); !bad.empty()) return bad;

  std::vector<std::string> argStrings{exe.string()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = environmentWith(extraEnv);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  SpawnSetup setup;
  int rc = prepare(setup, workDir);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return failed(exe) + std::strerror(rc);

  // A caller that lives on (a test starting many) must not collect zombies;
  // the service itself exits first and leaves the reaping to the system.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the process still runs, and is reaped when this one ends.
  }
  return "";
}

unsigned long CurrentProcessId() { return static_cast<unsigned long>(getpid()); }

#endif

}  // namespace tenvo::platform
