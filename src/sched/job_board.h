// What the scheduled jobs did last: one entry per job, written by the job runs
// and read by the local status page. Reading takes one short lock and never
// waits for a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "sched/clock.h"

namespace tenvo::sched {

// How the last run of a job ended.
enum class RunResult {
  kNone,     // no run yet
  kRunning,  // the last run has not ended
  kOk,       // ended without logging an error
  kError,    // ended, and logged at least one error on its thread
  kFailed,   // ended by an exception that escaped it
};
const char* RunResultName(RunResult r);

struct JobState {
  std::string name;      // "base-table", "bills", "operation-log", "update"
  std::string interval;  // as registered: "@every 10s"
  std::optional<TimePoint> lastStart;
  std::optional<TimePoint> lastEnd;
  RunResult lastResult = RunResult::kNone;
  int64_t runs = 0;     // runs started
  int64_t skipped = 0;  // ticks skipped because a run was busy
  int running = 0;      // runs in progress now
  std::optional<TimePoint> lastErrorTime;
  std::string lastError;  // the last error text logged by a run of the job
};

class JobBoard {
 public:
  void Register(const std::string& name, const std::string& interval);
  void Started(const std::string& name, TimePoint at);
  void Skipped(const std::string& name);
  void Ended(const std::string& name, TimePoint at, RunResult result);
  void ErrorLogged(const std::string& name, TimePoint at, std::string text);
  // A copy of every entry, in the order of registration.
  std::vector<JobState> Snapshot() const;
  void Clear();

 private:
  JobState& entry(const std::string& name);

  mutable std::mutex mu_;
  std::vector<JobState> jobs_;
};

// The board of this process's jobs: registered by the task groups at
// start-up, written by every run, read by the status page; thread-safe.
extern JobBoard Jobs;

// Marks one run of a job on the board for the life of the object: started at
// construction; every error entry the run logs on its thread is recorded as
// the job's last error; ended with kOk, kError or (after Fail) kFailed.
class RunRecord {
 public:
  RunRecord(JobBoard& board, Clock& clock, std::string name);
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;
  void Fail(std::string text);

 private:
  JobBoard& board_;
  Clock& clock_;
  std::string name_;
  bool errors_ = false;
  bool failed_ = false;
  std::unique_ptr<log::ScopedErrorObserver> observer_;
};

}  // namespace tenvo::sched
