/*
 * Parses job intervals and runs the timing loop. One thread sleeps until the earliest due entry,
 * starts each due job on a detached thread and sets its next time. Entries and the start and stop
 * flags are guarded by mu_; the count of runs has its own lock in a shared block, which lets a run
 * finish after the Scheduler is gone.
 */
#include "sched/taskcorn.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

#include "log/logger.h"
#include "platform/platform.h"

namespace tenvo::sched {

std::unique_ptr<Scheduler> TaskCorn;

Clock& ProcessClock() {
  static SystemClock clock;
  return clock;
}

namespace {

constexpr std::string_view kEvery = "@every ";

TimePoint floorToSecond(TimePoint t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  return TimePoint(s);
}

// Writes a failure that escaped a job, with the stack of the run's thread, to
// standard error in one write so that lines of two failing runs do not mix.
void reportEscaped(const std::string& what) {
  std::string text = "tenvo-sync: a scheduled job failed: " + what + "\n" +
                     log::FormatStackTrace(platform::CaptureStack()) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::chrono::milliseconds> ParseEvery(const std::string& interval) {
  auto bad = [&](const std::string& why) {
    return Result<std::chrono::milliseconds>{{}, Error::New("bad job interval \"" + interval + "\": " + why)};
  };
  if (!interval.starts_with(kEvery)) return bad("it must start with \"@every \"");
  std::string_view rest = std::string_view(interval).substr(kEvery.size());
  if (rest.empty()) return bad("no duration");
  // Number and unit pairs add up: "1m30s" gives 60000 + 30000 = 90000.
  double total = 0;  // milliseconds
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '.')) ++n;
    if (n == 0) return bad("a number must come before each unit");
    double value = 0;
    try {
      value = std::stod(std::string(rest.substr(0, n)));
    } catch (const std::exception&) {
      return bad("the number is not readable");
    }
    rest.remove_prefix(n);
    // Takes all the letters at once, so "ms" is not read as "m".
    size_t u = 0;
    while (u < rest.size() && std::isalpha(static_cast<unsigned char>(rest[u]))) ++u;
    std::string_view unit = rest.substr(0, u);
    rest.remove_prefix(u);
    if (unit == "h") total += value * 3600000;
    else if (unit == "m") total += value * 60000;
    else if (unit == "s") total += value * 1000;
    else if (unit == "ms") total += value;
    else return bad("unknown unit \"" + std::string(unit) + "\" (use h, m, s or ms)");
  }
  // Whole seconds only, and at least one.
  auto ms = static_cast<int64_t>(total);
  // 1500 becomes 1000 here, and 200 drops to 0 and is then raised to 1000.
  ms -= ms % 1000;
  if (ms < 1000) ms = 1000;
  return {std::chrono::milliseconds(ms), Error()};
}

Scheduler::Scheduler(Clock& clock) : clock_(clock) {}

Scheduler::~Scheduler() { Stop(std::chrono::milliseconds(0)); }

Error Scheduler::AddFunc(const std::string& interval, std::function<void()> job) {
  auto [every, err] = ParseEvery(interval);
  if (err) return err;
  std::lock_guard lock(mu_);
  TimePoint next{};
  if (started_) next = floorToSecond(clock_.Now()) + every;
  entries_.push_back(Entry{every, std::move(job), next});
  // The loop may be asleep until a later time than the new entry's, so it is woken to work out the
  // earliest one again.
  if (started_) clock_.Interrupt();
  return Error();
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  // A second Start, or one after Stop, does nothing; assigning over a joinable thread_ would
  // terminate the process.
  if (started_ || stopping_) return;
  started_ = true;
  const TimePoint now = clock_.Now();
  for (Entry& e : entries_) e.next = floorToSecond(now) + e.every;
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    TimePoint wake = TimePoint::max();
    for (const Entry& e : entries_) wake = std::min(wake, e.next);
    // Sleeping without the lock lets AddFunc and Stop take mu_ meanwhile.
    lock.unlock();
    if (wake == TimePoint::max()) {
      clock_.SleepUntil(clock_.Now() + std::chrono::hours(24));
    } else {
      clock_.SleepUntil(wake);
    }
    lock.lock();
    if (stopping_) break;
    const TimePoint now = clock_.Now();
    for (Entry& e : entries_) {
      // An interrupted sleep can end before anything is due; such entries keep their time.
      if (e.next > now) continue;
      launch(e.job);
      // Counted from now, not from the missed time, so a late wake gives one run and no burst: a
      // 10s job due at :10 but reached at :34.2 runs once and is next due at :44.
      e.next = floorToSecond(now) + e.every;
    }
  }
}

void Scheduler::launch(const std::function<void()>& job) {
  {
    // Counted before the thread exists, so Stop cannot miss a run that was launched but has not
    // begun.
    std::lock_guard lock(runs_->mu);
    ++runs_->running;
  }
  // The thread owns copies of the job and of the shared_ptr, because entries_ may reallocate or be
  // destroyed while it runs.
  std::thread([runs = runs_, job] {
    try {
      job();
    } catch (const std::exception& e) {
      reportEscaped(e.what());
    } catch (...) {
      reportEscaped("an exception that is not a std::exception");
    }
    std::lock_guard lock(runs->mu);
    --runs->running;
    runs->done.notify_all();
  }).detach();
}

int Scheduler::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  clock_.Interrupt();
  // Joined without holding mu_, which the loop needs to see stopping_ and leave. After the join
  // nothing launches runs, so the count can only fall.
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(runs_->mu);
  runs_->done.wait_for(lock, grace, [&] { return runs_->running == 0; });
  return runs_->running;
}

int Scheduler::Running() const {
  std::lock_guard lock(runs_->mu);
  return runs_->running;
}

}  // namespace tenvo::sched
