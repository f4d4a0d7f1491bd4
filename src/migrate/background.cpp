#include "migrate/background.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "log/logger.h"

namespace tenvo::migrate {

using log::Logger;

namespace {

std::mutex mu;
std::condition_variable idle;
int running = 0;

constexpr const char* kMsgEscaped = "升级后台任务异常结束：";

}  // namespace

void StartBackground(std::function<void()> work) {
  {
    std::lock_guard lock(mu);
    ++running;
  }
  std::thread([work = std::move(work)]() mutable {
    {
      // The job and what it captured (a claimed folder, say) are gone
      // before it counts as done: whoever waits for the background to be
      // idle finds their effects over.
      std::function<void()> job;
      job.swap(work);
      try {
        job();
      } catch (const std::exception& e) {
        Logger.error(std::string(kMsgEscaped) + e.what());
      } catch (...) {
        Logger.error(std::string(kMsgEscaped) + "unknown exception");
      }
    }
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }).detach();
}

bool WaitBackground(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  return idle.wait_for(lock, limit, [] { return running == 0; });
}

}  // namespace tenvo::migrate
