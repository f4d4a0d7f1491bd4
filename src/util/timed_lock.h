// A lock that a thread may wait for only so long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tenvo::util {

// A mutual-exclusion lock with a bounded wait, usable with std::unique_lock
// and std::lock_guard like std::timed_mutex. It is built of a plain mutex and
// a condition variable rather than on std::timed_mutex, whose timed wait
// libstdc++ makes through a call that ThreadSanitizer does not see: the
// concurrency check then reports a release of a lock never taken.
class TimedLock {
 public:
  TimedLock() = default;
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  void lock() {
    std::unique_lock guard(mu_);
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard guard(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    std::unique_lock guard(mu_);
    if (!released_.wait_for(guard, wait, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace tenvo::util
