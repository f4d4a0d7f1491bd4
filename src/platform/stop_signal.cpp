#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace tenvo::platform {

#ifdef _WIN32

namespace {
std::mutex stopMu;
std::condition_variable stopCv;
std::string stopName;

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::lock_guard lock(stopMu);
  stopName = event == CTRL_C_EVENT ? "CTRL_C" : event == CTRL_BREAK_EVENT ? "CTRL_BREAK" : "CTRL_CLOSE";
  stopCv.notify_all();
  return TRUE;
}
}  // namespace

void BlockStopSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

std::string WaitForStopRequest() {
  std::unique_lock lock(stopMu);
  stopCv.wait(lock, [] { return !stopName.empty(); });
  return stopName;
}

#else

namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForStopRequest() {
  sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

#endif

}  // namespace tenvo::platform
