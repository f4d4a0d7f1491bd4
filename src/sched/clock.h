// The scheduler's sense of time. The system clock in the service; tests drive
// a manual clock so that minutes of schedule pass in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tenvo::sched {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() reaches t or Interrupt() is called; an interrupt is
  // kept until the next SleepUntil consumes it.
  virtual void SleepUntil(TimePoint t) = 0;
  virtual void Interrupt() = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void SleepUntil(TimePoint t) override;
  void Interrupt() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
};

// Time moves only when Advance or Set is called.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint Now() override;
  void SleepUntil(TimePoint t) override;
  void Interrupt() override;
  void Advance(std::chrono::milliseconds d);
  // True while the scheduler sleeps until a time still to come: a test
  // advances, then waits for this to know the ticks due have been handed out.
  bool Sleeping();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  bool interrupted_ = false;
  bool sleeping_ = false;
  TimePoint wakeAt_{};
};

}  // namespace tenvo::sched
