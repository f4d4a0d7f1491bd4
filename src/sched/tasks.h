// The three task groups. Each does its start-up work at once and registers
// its periodic jobs with TaskCorn, which start-up starts after all three:
//   operation-log group: the server greeting, then the operation-log job
//   base-table group: the first base-table runs, then the base-table job and
//                     the bill and reception job
//   update group: update checks, then the update job
// The guarded jobs keep a counter so that a tick finding a run still busy logs
// that and returns, and a run that never ends cannot block its job for ever:
// the tick that finds the limit starts a new run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "model/autoid.h"
#include "sched/clock.h"
#include "sched/job_board.h"
#include "util/identity.h"

namespace tenvo::sched {

// Job names on the board.
inline constexpr const char* kJobBaseTable = "base-table";
inline constexpr const char* kJobCheckOut = "bills";
inline constexpr const char* kJobLog = "operation-log";
inline constexpr const char* kJobUpdate = "update";

// The counter rule of a guarded job: 0 idle; 1 a run in progress; 2..limit a
// run in progress and that many minus one ticks skipped. A tick that finds
// 1..limit-1 raises it, logs skipMessage (a printf format with %d) with the new
// value and returns; a tick that finds limit resets it to 1 and runs anyway,
// beside the run that hangs.
//
// The counter goes back to 0 when the last run in progress ends, not when any
// one of them does: a hung run that finally ends while its forced replacement
// is still going leaves the counter to the replacement, so the next tick is
// skipped instead of starting a third run. A run that ends by an escaping
// exception gives up its place among the runs in progress but leaves the
// counter as it is, so its job skips ticks until the limit.
class GuardedJob {
 public:
  GuardedJob(std::string name, int limit, std::string skipMessage, JobBoard& board, Clock& clock)
      : name_(std::move(name)), limit_(limit), skipMessage_(std::move(skipMessage)), board_(board),
        clock_(clock) {}
  // One tick: runs body unless the counter says skip. An exception that
  // escapes body is recorded on the board and passed on.
  void Tick(const std::function<void()>& body);
  int Count() const;
  // Runs started by Tick that have not ended.
  int Running() const;

 private:
  void release(bool ended);

  std::string name_;
  int limit_;
  std::string skipMessage_;
  JobBoard& board_;
  Clock& clock_;
  // The counter (low 32 bits) and the runs in progress (high 32 bits) in one
  // word: a tick's test-and-raise and a run's release are each one atomic
  // step, also when a run ends at the moment a tick looks.
  std::atomic<uint64_t> state_{0};
};

// What the jobs call; the service fills it with the real sync passes, tests
// with their own.
struct SyncCalls {
  // Base-table group.
  std::function<void()> firstRun;            // the start-up passes, in order
  std::function<void()> needTablesToLocal;   // SyncNeedTablesToLocal
  std::function<void()> toServer;            // SyncToServer(false)
  std::function<Error()> checkBaseTableToLocal;
  std::function<Error()> checkToServer;
  std::function<void(const std::string& text)> alert;  // to the sync-error chat, own thread
  // Bill and reception job.
  std::function<void()> checkOutAndReceive;
  // Operation-log job: SyncLogs, then SyncAutoID with a copy of the
  // auto-number list, returning the list for the next run.
  std::function<void()> syncLogs;
  std::function<std::vector<model::SQLAutoID>(const std::vector<model::SQLAutoID>& copy)> syncAutoID;
  // Update group (either may be empty): startDownloads starts the script and
  // package downloads on threads of their own and returns; updateMyself runs
  // on the update run's thread.
  std::function<void()> startDownloads;
  std::function<void()> updateMyself;
};

// The jobs' counters and the full-check rule.
class SyncJobs {
 public:
  // identity names the client in the full check's alerts and the log.
  SyncJobs(SyncCalls calls, const util::Identity& identity, JobBoard& board, Clock& clock);
  // The base-table group's start-up passes, on the calling thread; shown on
  // the board as a base-table run.
  void FirstRun();
  // The update group's start-up: the update checks on threads of their own.
  void StartUpdates();
  void BaseTableTick();
  void CheckOutTick();
  void LogTick();
  void UpdateTick();

  const GuardedJob& baseTable() const { return baseTable_; }
  const GuardedJob& checkOut() const { return checkOut_; }
  const GuardedJob& log() const { return log_; }
  int checkTimes() const { return syncCheckTimes_.load(); }
  std::vector<model::SQLAutoID> autoIds() const;

 private:
  bool exchangeAutoIds();

  SyncCalls calls_;
  const util::Identity identity_;
  JobBoard& board_;
  Clock& clock_;
  GuardedJob baseTable_;  // syncBaseTableTimes
  GuardedJob checkOut_;   // syncCheckOutTimes
  GuardedJob log_;        // syncLogTimes
  std::atomic<int> syncCheckTimes_{0};
  // AutoIds: the auto-number list of the operation-log job, and how often it
  // has been changed. Taken and given back under the lock; no call is made
  // under it.
  mutable std::mutex autoIdsMu_;
  std::vector<model::SQLAutoID> autoIds_;
  uint64_t autoIdsVersion_ = 0;
};

// The job intervals, normal and with -debug.
std::string BaseTableEvery(bool debug);
std::string CheckOutEvery(bool debug);
std::string LogEvery(bool debug);
std::string UpdateEvery(bool debug);

// The task groups of the service, on TaskCorn, db::Db and rpc::RPCConn, with
// the service's options, which must outlive the jobs. The greeting, the
// first group's start-up work, fills in the client's short name.
void SyncLogFirstRunAndAddTask(util::ServiceOptions& options);
void BaseTableFirstRunAndAddTask(const util::ServiceOptions& options);
void UpdateFirstCheckAndAddTask(const util::ServiceOptions& options);

}  // namespace tenvo::sched
