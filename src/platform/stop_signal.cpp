#include "platform/platform.h"

#include <mutex>

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace tenvo::platform {

#ifdef _WIN32

namespace {
std::mutex stopMu;
std::condition_variable stopCv;
bool stopRequested = false;
std::string stopName;

void requestStop(std::string name) {
  std::lock_guard lock(stopMu);
  stopRequested = true;
  stopName = std::move(name);
  stopCv.notify_all();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  requestStop(event == CTRL_C_EVENT ? "CTRL_C" : event == CTRL_BREAK_EVENT ? "CTRL_BREAK" : "CTRL_CLOSE");
  return TRUE;
}
}  // namespace

void BlockStopSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

std::string WaitForStopRequest() {
  std::unique_lock lock(stopMu);
  stopCv.wait(lock, [] { return stopRequested; });
  return stopName;
}

void RequestStop(const std::string& reason) { requestStop(reason); }

#else

namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::mutex reasonMu;
std::string requestedReason;
bool stopRequested = false;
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
  {
    std::lock_guard lock(reasonMu);
    if (stopRequested) return requestedReason;
  }
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// The waiting thread sits in sigwait, which nothing but a stop signal wakes:
// the reason is left for it, then the signal is sent to the whole process
// (raise would send it to this thread alone, where sigwait never sees it).
void RequestStop(const std::string& reason) {
  {
    std::lock_guard lock(reasonMu);
    stopRequested = true;
    requestedReason = reason;
  }
  kill(getpid(), SIGTERM);
}

#endif

}  // namespace tenvo::platform
