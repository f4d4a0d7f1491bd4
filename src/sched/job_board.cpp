/*
 * Keeps a mutex-guarded list of per-job entries that runs update and readers copy whole. A
 * RunRecord ties one run to it: its constructor marks the start and then begins observing errors,
 * and its destructor stops observing and then stores the result.
 */
#include "sched/job_board.h"

#include <algorithm>

namespace tenvo::sched {

JobBoard Jobs;

const char* RunResultName(RunResult r) {
  switch (r) {
    case RunResult::kNone: return "none";
    case RunResult::kRunning: return "running";
    case RunResult::kOk: return "ok";
    case RunResult::kError: return "error";
    case RunResult::kFailed: return "failed";
  }
  return "none";
}

// Finds the entry by linear search or appends a new one. The caller must hold mu_ and drop the
// reference before unlocking, since a later append can move the entries.
JobState& JobBoard::entry(const std::string& name) {
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const JobState& j) { return j.name == name; });
  if (it != jobs_.end()) return *it;
  JobState fresh;
  fresh.name = name;
  jobs_.push_back(std::move(fresh));
  return jobs_.back();
}

void JobBoard::Register(const std::string& name, const std::string& interval) {
  std::lock_guard lock(mu_);
  // Only the interval is replaced, so the counts of a run recorded before registration stay.
  entry(name).interval = interval;
}

void JobBoard::Started(const std::string& name, TimePoint at) {
  std::lock_guard lock(mu_);
  JobState& j = entry(name);
  j.lastStart = at;
  j.lastResult = RunResult::kRunning;
  ++j.runs;
  ++j.running;
}

void JobBoard::Skipped(const std::string& name) {
  std::lock_guard lock(mu_);
  JobState& j = entry(name);
  ++j.skipped;
}

void JobBoard::Ended(const std::string& name, TimePoint at, RunResult result) {
  std::lock_guard lock(mu_);
  JobState& j = entry(name);
  j.lastEnd = at;
  // After Clear() during a run, the entry made here starts at 0, and the check keeps the count
  // from going negative.
  if (j.running > 0) --j.running;
  // A forced run overlaps the one it replaced: the board shows the newest
  // run as running until it ends too.
  j.lastResult = j.running > 0 ? RunResult::kRunning : result;
}

void JobBoard::ErrorLogged(const std::string& name, TimePoint at, std::string text) {
  std::lock_guard lock(mu_);
  JobState& j = entry(name);
  j.lastErrorTime = at;
  j.lastError = std::move(text);
}

std::vector<JobState> JobBoard::Snapshot() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

void JobBoard::Clear() {
  std::lock_guard lock(mu_);
  jobs_.clear();
}

RunRecord::RunRecord(JobBoard& board, Clock& clock, std::string name)
    : board_(board), clock_(clock), name_(std::move(name)) {
  board_.Started(name_, clock_.Now());
  observer_ = std::make_unique<log::ScopedErrorObserver>([this](std::string_view text) {
    errors_ = true;
    board_.ErrorLogged(name_, clock_.Now(), std::string(text));
  });
}

RunRecord::~RunRecord() {
  observer_.reset();
  // A failure outranks logged errors: a run that logged an error and then called Fail ends as
  // kFailed.
  board_.Ended(name_, clock_.Now(),
               failed_ ? RunResult::kFailed : errors_ ? RunResult::kError : RunResult::kOk);
}

void RunRecord::Fail(std::string text) {
  failed_ = true;
  board_.ErrorLogged(name_, clock_.Now(), std::move(text));
}

}  // namespace tenvo::sched
