// The scheduler on a manual clock, and the task groups' counter rules with
// calls the tests control: minutes of schedule pass in milliseconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "log/logger.h"
#include "sched/clock.h"
#include "sched/job_board.h"
#include "sched/taskcorn.h"
#include "sched/tasks.h"
#include "support/test_support.h"
#include "util/identity.h"

namespace tenvo::sched {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tenvo::testing::LogCapture;

// Polls cond for up to 20 s; the machine may be loaded.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A door the calls under test wait at until the test opens it, or lets one
// of them through: arrivals are numbered from 0.
class Gate {
 public:
  // Returns the caller's arrival number once it may pass.
  int Wait() {
    std::unique_lock lock(mu_);
    const int arrival = arrived_++;
    ++waiting_;
    cv_.wait(lock, [&] { return open_ || let_.count(arrival) > 0; });
    --waiting_;
    return arrival;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Let(int arrival) {
    std::lock_guard lock(mu_);
    let_.insert(arrival);
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::set<int> let_;
  int arrived_ = 0;
  int waiting_ = 0;
};

// 2026-01-01 00:00:00.400 UTC: not on a whole second.
TimePoint start() { return TimePoint(std::chrono::seconds(1767225600)) + 400ms; }

TEST(ParseEvery, ReadsDurationsInWholeSecondsOfAtLeastOne) {
  struct Case {
    const char* interval;
    int64_t ms;  // -1: refused
  } cases[] = {
      {"@every 10s", 10000}, {"@every 2m", 120000},   {"@every 1m30s", 90000}, {"@every 1h", 3600000},
      {"@every 1.5s", 1000}, {"@every 500ms", 1000},  {"@every 15s", 15000},   {"10s", -1},
      {"@every ", -1},       {"@every 10", -1},       {"@every 10x", -1},      {"@every s", -1},
  };
  for (const Case& c : cases) {
    auto [every, err] = ParseEvery(c.interval);
    if (c.ms < 0) {
      EXPECT_TRUE(err) << c.interval;
      EXPECT_THAT(err.Text(), HasSubstr(c.interval)) << c.interval;
    } else {
      EXPECT_FALSE(err) << c.interval << ": " << err.Text();
      EXPECT_EQ(every.count(), c.ms) << c.interval;
    }
  }
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Moves the clock and waits until the scheduler has handed out what fell due.
  void advance(std::chrono::milliseconds d) {
    clock.Advance(d);
    ASSERT_TRUE(eventually([&] { return clock.Sleeping(); }));
  }

  ManualClock clock{start()};
  Scheduler corn{clock};
};

TEST_F(SchedulerTest, FirstRunOneIntervalAfterStartThenOnWholeSeconds) {
  std::mutex mu;
  std::vector<TimePoint> ticks;
  ASSERT_FALSE(corn.AddFunc("@every 10s", [&] {
    std::lock_guard lock(mu);
    ticks.push_back(clock.Now());
  }));
  corn.Start();
  ASSERT_TRUE(eventually([&] { return clock.Sleeping(); }));
  advance(9500ms);  // 00:00:09.900
  EXPECT_EQ(corn.Running(), 0);
  advance(100ms);   // 00:00:10.000, the first whole second ten seconds on
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(mu); return ticks.size() == 1; }));
  // A late wake-up (the machine slept): the tick runs at once, and the next
  // one counts from the whole second it ran in.
  advance(13700ms);  // 00:00:23.700
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(mu); return ticks.size() == 2; }));
  advance(9200ms);   // 00:00:32.900
  advance(100ms);    // 00:00:33.000
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(mu); return ticks.size() == 3; }));
  std::lock_guard lock(mu);
  const TimePoint zero(std::chrono::seconds(1767225600));
  EXPECT_EQ(ticks[0], zero + 10s);
  EXPECT_EQ(ticks[1], zero + 23700ms);
  EXPECT_EQ(ticks[2], zero + 33s);
}

TEST_F(SchedulerTest, RunsOverlapAndAnEscapedFailureSparesTheOtherJobs) {
  Gate gate;
  std::atomic<int> slow{0}, other{0};
  ASSERT_FALSE(corn.AddFunc("@every 1s", [&] {
    ++slow;
    gate.Wait();
  }));
  ASSERT_FALSE(corn.AddFunc("@every 1s", [&] {
    if (++other == 1) throw std::runtime_error("boom in a job");
  }));
  ::testing::internal::CaptureStderr();
  corn.Start();
  ASSERT_TRUE(eventually([&] { return clock.Sleeping(); }));
  advance(1000ms);
  advance(1000ms);
  // Both runs of the slow job are going at once; the failing job ran again,
  // and both of its runs have ended (the failure is reported by the run's
  // thread after the job returns, so only the end of the run says it is written).
  ASSERT_TRUE(eventually([&] {
    return gate.Waiting() == 2 && other.load() == 2 && corn.Running() == 2;
  }));
  EXPECT_EQ(slow.load(), 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("a scheduled job failed: boom in a job\n"));
  gate.Open();
  EXPECT_EQ(corn.Stop(20s), 0);
}

TEST_F(SchedulerTest, StopStartsNoNewRunAndWaitsForThoseGoing) {
  Gate gate;
  std::atomic<int> runs{0};
  ASSERT_FALSE(corn.AddFunc("@every 1s", [&] {
    ++runs;
    gate.Wait();
  }));
  corn.Start();
  ASSERT_TRUE(eventually([&] { return clock.Sleeping(); }));
  advance(1000ms);
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(corn.Stop(10ms), 1);  // still going after the grace
  clock.Advance(5000ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  EXPECT_EQ(corn.Stop(20s), 0);
  opener.join();
}

// The sync jobs with calls that record what ran and can be held at a gate.
class SyncJobsTest : public ::testing::Test {
 protected:
  SyncJobsTest() {
    calls.needTablesToLocal = [this] { hold("need"); };
    calls.toServer = [this] { record("toServer"); };
    calls.checkBaseTableToLocal = [this] {
      record("checkToLocal");
      return checkToLocalFails ? Error::New("download broke") : Error();
    };
    calls.checkToServer = [this] {
      record("checkToServer");
      return checkToServerFails ? Error::New("upload broke") : Error();
    };
    calls.alert = [this](const std::string& text) {
      std::lock_guard lock(mu);
      alerts.push_back(text);
    };
    calls.checkOutAndReceive = [this] { hold("checkOut"); };
    calls.syncLogs = [this] { hold("log"); };
    calls.syncAutoID = [this](const Counters&) { return autoIdsEmpty ? Counters{} : counters({"A=1"}); };
  }

  using Counters = std::vector<model::SQLAutoID>;
  // Counters from "id=value" texts, and back, sorted by id.
  static Counters counters(const std::vector<std::string>& idValues) {
    Counters out;
    for (const std::string& text : idValues) {
      model::SQLAutoID c;
      c.Id = text.substr(0, text.find('='));
      c.Value = std::stoi(text.substr(text.find('=') + 1));
      c.Remark = "同步";
      c.ShopId = "S01";
      out.push_back(c);
    }
    return out;
  }
  static std::vector<std::string> texts(const Counters& list) {
    std::vector<std::string> out;
    for (const model::SQLAutoID& c : list) out.push_back(c.Id + "=" + std::to_string(c.Value));
    std::sort(out.begin(), out.end());
    return out;
  }

  void record(const std::string& what) {
    std::lock_guard lock(mu);
    ran.push_back(what);
  }
  void hold(const std::string& what) {
    record(what);
    if (holding) gate.Wait();
  }
  int count(const std::string& what) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(ran.begin(), ran.end(), what));
  }

  LogCapture log;
  ManualClock clock{start()};
  JobBoard board;
  SyncCalls calls;
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<std::string> alerts;
  Gate gate;
  bool holding = false;
  bool checkToLocalFails = false;
  bool checkToServerFails = false;
  bool autoIdsEmpty = false;
  // Client "SIM" of tenant "1001", shop "S01".
  const util::Identity identity{"1001", "S01", "", "SIM"};
};

TEST_F(SyncJobsTest, TicksDuringALongRunAreSkippedAndCounted) {
  holding = true;
  SyncJobs jobs(calls, identity, board, clock);
  std::thread run([&] { jobs.BaseTableTick(); });
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(jobs.baseTable().Count(), 1);
  jobs.BaseTableTick();
  jobs.BaseTableTick();
  EXPECT_EQ(jobs.baseTable().Count(), 3);
  gate.Open();
  run.join();
  EXPECT_EQ(jobs.baseTable().Count(), 0);
  EXPECT_EQ(count("need"), 1);
  EXPECT_EQ(count("toServer"), 1);
  EXPECT_THAT(log.text(), HasSubstr("\t上次同步基础信息任务未完成，退出！2\n"));
  EXPECT_THAT(log.text(), HasSubstr("\t上次同步基础信息任务未完成，退出！3\n"));
  const JobState state = board.Snapshot().at(0);
  EXPECT_EQ(state.name, kJobBaseTable);
  EXPECT_EQ(state.runs, 1);
  EXPECT_EQ(state.skipped, 2);
  EXPECT_EQ(state.lastResult, RunResult::kOk);
}

TEST_F(SyncJobsTest, ARunThatNeverEndsIsReplacedAtTheLimit) {
  holding = true;
  SyncJobs jobs(calls, identity, board, clock);
  struct Job {
    const char* name;
    void (SyncJobs::*tick)();
    const GuardedJob& (SyncJobs::*counter)() const;
    const char* call;
    int limit;
    const char* message;
  } cases[] = {
      {"base-table", &SyncJobs::BaseTableTick, &SyncJobs::baseTable, "need", 10, "上次同步基础信息任务未完成，退出！"},
      {"bills", &SyncJobs::CheckOutTick, &SyncJobs::checkOut, "checkOut", 10, "上次同步结账信息任务未完成，退出！"},
      {"operation-log", &SyncJobs::LogTick, &SyncJobs::log, "log", 3, "上次同步日志任务未完成，退出！"},
  };
  std::vector<std::thread> runs;
  for (const Job& job : cases) {
    SCOPED_TRACE(job.name);
    const int before = gate.Waiting();
    runs.emplace_back([&] { (jobs.*job.tick)(); });
    ASSERT_TRUE(eventually([&] { return gate.Waiting() == before + 1; }));
    // limit-1 ticks are skipped with the counts 2..limit.
    for (int i = 2; i <= job.limit; ++i) {
      (jobs.*job.tick)();
      EXPECT_THAT(log.text(), HasSubstr("\t" + std::string(job.message) + std::to_string(i) + "\n"));
    }
    EXPECT_THAT(log.text(), Not(HasSubstr("\t" + std::string(job.message) + std::to_string(job.limit + 1) + "\n")));
    EXPECT_EQ(count(job.call), 1);
    // The next tick finds the limit and starts a second run beside the first.
    runs.emplace_back([&] { (jobs.*job.tick)(); });
    ASSERT_TRUE(eventually([&] { return gate.Waiting() == before + 2; }));
    EXPECT_EQ(count(job.call), 2);
    EXPECT_EQ(((jobs.*job.counter)()).Count(), 1);
  }
  gate.Open();
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(jobs.baseTable().Count(), 0);
  EXPECT_EQ(jobs.checkOut().Count(), 0);
  EXPECT_EQ(jobs.log().Count(), 0);
}

// A hung run and its forced replacement: whichever of the two ends first, the
// next tick is skipped instead of starting a third run; the counter is 0 again
// only when both have ended.
TEST_F(SyncJobsTest, TheCounterGoesBackOnlyWhenNoRunIsLeftGoing) {
  struct Case {
    const char* name;
    int endsFirst;  // arrival at the gate: 0 the hung run, 1 its replacement
  } cases[] = {{"the hung run ends first", 0}, {"the replacement ends first", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate runs;
    runs.Let(2);  // a third run, if one started, would not hang the test
    calls.syncLogs = [&] {
      record("log");
      runs.Wait();
    };
    SyncJobs jobs(calls, identity, board, clock);
    const int before = count("log");
    std::thread hung([&] { jobs.LogTick(); });
    ASSERT_TRUE(eventually([&] { return runs.Waiting() == 1; }));
    jobs.LogTick();
    jobs.LogTick();
    std::thread replacement([&] { jobs.LogTick(); });
    ASSERT_TRUE(eventually([&] { return runs.Waiting() == 2; }));
    EXPECT_EQ(jobs.log().Running(), 2);
    EXPECT_EQ(jobs.log().Count(), 1);

    runs.Let(c.endsFirst);
    (c.endsFirst == 0 ? hung : replacement).join();
    EXPECT_EQ(jobs.log().Running(), 1);
    EXPECT_EQ(jobs.log().Count(), 1);
    const size_t from = log.text().size();
    jobs.LogTick();
    EXPECT_EQ(count("log") - before, 2);
    EXPECT_THAT(log.text().substr(from), HasSubstr("\t上次同步日志任务未完成，退出！2\n"));
    EXPECT_EQ(jobs.log().Count(), 2);

    runs.Let(1 - c.endsFirst);
    (c.endsFirst == 0 ? replacement : hung).join();
    EXPECT_EQ(jobs.log().Running(), 0);
    EXPECT_EQ(jobs.log().Count(), 0);
    jobs.LogTick();
    EXPECT_EQ(count("log") - before, 3);
    EXPECT_EQ(jobs.log().Count(), 0);
  }
}

// A hung operation-log run and its forced replacement each exchange the
// counters from their own copy of the list; in either order of ending, the
// list keeps what both brought back.
TEST_F(SyncJobsTest, OverlappingLogRunsBothLeaveTheirCountersInTheList) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> hung, replacement;  // none: the copy back (failed, or no change)
    std::vector<std::string> list;
  } cases[] = {
      {"each brings a counter of its own", {{"A=1", "B=4"}}, {{"A=1", "C=7"}}, {"A=1", "B=4", "C=7"}},
      {"the hung run read the table earlier", {{"A=2"}}, {{"A=3", "B=1"}}, {"A=3", "B=1"}},
      {"the hung run's exchange fails", std::nullopt, {{"A=2", "B=1"}}, {"A=2", "B=1"}},
      {"the replacement's exchange fails", {{"A=2"}}, std::nullopt, {"A=2"}},
  };
  for (const Case& c : cases) {
    for (int endsFirst : {1, 2}) {  // arrival at the gate: 1 the hung run, 2 its replacement
      SCOPED_TRACE(std::string(c.name) +
                   (endsFirst == 1 ? ", the hung run ends first" : ", the replacement ends first"));
      Gate exchanges;
      exchanges.Let(0);
      std::mutex copiesMu;
      std::vector<std::vector<std::string>> copies;
      calls.syncAutoID = [&](const Counters& copy) {
        {
          std::lock_guard lock(copiesMu);
          copies.push_back(texts(copy));
        }
        // The first run, alone, finds {A=1}; then the hung run and its replacement.
        const std::optional<std::vector<std::string>> answers[] = {std::vector<std::string>{"A=1"}, c.hung,
                                                                   c.replacement};
        const std::optional<std::vector<std::string>>& answer = answers[exchanges.Wait()];
        return answer ? counters(*answer) : copy;
      };
      SyncJobs jobs(calls, identity, board, clock);
      jobs.LogTick();  // the list is {A=1}
      std::thread hung([&] { jobs.LogTick(); });
      ASSERT_TRUE(eventually([&] { return exchanges.Waiting() == 1; }));
      jobs.LogTick();
      jobs.LogTick();
      std::thread replacement([&] { jobs.LogTick(); });
      ASSERT_TRUE(eventually([&] { return exchanges.Waiting() == 2; }));
      exchanges.Let(endsFirst);
      (endsFirst == 1 ? hung : replacement).join();
      exchanges.Let(3 - endsFirst);
      (endsFirst == 1 ? replacement : hung).join();
      EXPECT_EQ(texts(jobs.autoIds()), c.list);
      std::lock_guard lock(copiesMu);
      EXPECT_THAT(copies, ::testing::ElementsAre(::testing::IsEmpty(), std::vector<std::string>{"A=1"},
                                                 std::vector<std::string>{"A=1"}));
    }
  }
}

TEST_F(SyncJobsTest, AnEscapedFailureKeepsTheCounterUntilTheLimit) {
  calls.checkOutAndReceive = [] { throw std::runtime_error("driver crashed"); };
  SyncJobs jobs(calls, identity, board, clock);
  EXPECT_THROW(jobs.CheckOutTick(), std::runtime_error);
  EXPECT_EQ(jobs.checkOut().Count(), 1);
  const JobState failed = board.Snapshot().at(0);
  EXPECT_EQ(failed.lastResult, RunResult::kFailed);
  EXPECT_EQ(failed.lastError, "driver crashed");
  for (int i = 0; i < 9; ++i) jobs.CheckOutTick();  // 90 s of skipped ticks
  EXPECT_EQ(jobs.checkOut().Count(), 10);
  EXPECT_THROW(jobs.CheckOutTick(), std::runtime_error);  // forced
  EXPECT_EQ(board.Snapshot().at(0).runs, 2);
}

TEST_F(SyncJobsTest, EveryTickCountsTowardTheFullCheckWithAnAlertPerFailedCall) {
  SyncJobs jobs(calls, identity, board, clock);
  for (int i = 0; i < 59; ++i) jobs.BaseTableTick();
  EXPECT_EQ(count("need"), 59);
  // The 60th tick is still incremental; the 61st is skipped behind a run
  // that hangs, so the full check waits for the next tick that runs.
  holding = true;
  std::thread run([&] { jobs.BaseTableTick(); });
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  jobs.BaseTableTick();
  EXPECT_EQ(jobs.checkTimes(), 61);
  gate.Open();
  run.join();
  holding = false;
  checkToLocalFails = true;
  checkToServerFails = true;
  jobs.BaseTableTick();
  EXPECT_EQ(count("need"), 60);
  EXPECT_EQ(count("checkToLocal"), 1);
  EXPECT_EQ(count("checkToServer"), 1);
  EXPECT_EQ(jobs.checkTimes(), 0);
  EXPECT_THAT(alerts, ::testing::ElementsAre(
                          "检测到服务端同步数据到本地有错误，租户：SIM1001 分店:S01 错误：download broke",
                          "检测到同步数据到服务端有错误，租户：SIM1001 分店:S01 错误：upload broke"));
  jobs.BaseTableTick();  // back to incremental
  EXPECT_EQ(count("need"), 61);
}

TEST_F(SyncJobsTest, EmptyAutoNumbersAreAnErrorOnEveryRunAndTheBoardKeepsIt) {
  autoIdsEmpty = true;
  SyncJobs jobs(calls, identity, board, clock);
  jobs.LogTick();
  jobs.LogTick();
  const std::string text = log.text();
  const std::string line = "\tautoId表没有任何数据，可能是店号配置错误，当前配置店号：S01\n";
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_NE(text.find(line, text.find(line) + 1), std::string::npos);
  const JobState state = board.Snapshot().at(0);
  EXPECT_EQ(state.name, kJobLog);
  EXPECT_EQ(state.runs, 2);
  EXPECT_EQ(state.lastResult, RunResult::kError);
  EXPECT_EQ(state.lastError, "autoId表没有任何数据，可能是店号配置错误，当前配置店号：S01");
  ASSERT_TRUE(state.lastErrorTime.has_value());
  EXPECT_EQ(*state.lastErrorTime, start());
}

}  // namespace
}  // namespace tenvo::sched
