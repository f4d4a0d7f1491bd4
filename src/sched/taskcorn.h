// The scheduler: jobs registered with "@every <duration>" run one interval
// after Start() and then one interval after each tick, every run on a thread of
// its own whether or not the previous run has finished. Ticks fall on whole
// seconds. An exception that escapes a run is written with a stack trace to
// standard error; the other jobs go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sched/clock.h"
#include "util/error.h"

namespace tenvo::sched {

// "@every 10s", "@every 2m", "@every 1m30s", "@every 1h"; the duration in the
// unit letters h, m, s, ms, at least one second.
Result<std::chrono::milliseconds> ParseEvery(const std::string& interval);

class Scheduler {
 public:
  explicit Scheduler(Clock& clock);
  // Stops ticking; runs still going are left to end on their own.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers a job; an interval that cannot be read is an error and nothing
  // is registered.
  Error AddFunc(const std::string& interval, std::function<void()> job);
  // The registered jobs start ticking.
  void Start();
  // No tick starts a run from now on. Waits up to grace for the runs in
  // progress and returns how many are still going.
  int Stop(std::chrono::milliseconds grace);
  // Runs in progress now.
  int Running() const;

 private:
  struct Entry {
    std::chrono::milliseconds every;
    std::function<void()> job;
    TimePoint next;
  };
  struct Runs {
    std::mutex mu;
    std::condition_variable done;
    int running = 0;
  };
  void loop();
  void launch(const std::function<void()>& job);

  Clock& clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

// The process's scheduler, created by start-up before the task groups
// register their jobs.
extern std::unique_ptr<Scheduler> TaskCorn;
// The clock of the process's scheduler.
Clock& ProcessClock();

}  // namespace tenvo::sched
