/*
 * Two clocks whose sleeps end at a given time or on Interrupt: one follows system time, the other
 * moves only through Advance. An interrupt is remembered, so one that arrives before the sleep
 * ends the next sleep at once.
 */
#include "sched/clock.h"

namespace tenvo::sched {

void SystemClock::SleepUntil(TimePoint t) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, t, [&] { return interrupted_; });
  // Cleared after the wait, so one interrupt ends one sleep.
  interrupted_ = false;
}

void SystemClock::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::SleepUntil(TimePoint t) {
  std::unique_lock lock(mu_);
  // A time already reached does not count as sleeping.
  sleeping_ = now_ < t;
  wakeAt_ = t;
  cv_.wait(lock, [&] { return interrupted_ || now_ >= t; });
  sleeping_ = false;
  interrupted_ = false;
}

void ManualClock::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  sleeping_ = false;
  cv_.notify_all();
}

void ManualClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  // Cleared here rather than by the woken thread, so Sleeping() is false as soon as Advance
  // returns, even if the sleeper has not run yet.
  if (now_ >= wakeAt_) sleeping_ = false;
  cv_.notify_all();
}

bool ManualClock::Sleeping() {
  std::lock_guard lock(mu_);
  return sleeping_;
}

}  // namespace tenvo::sched
