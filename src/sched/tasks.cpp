#include "sched/tasks.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/printf.h>

#include "db/config.h"
#include "fileserver/package_download.h"
#include "fileserver/self_update.h"
#include "log/logger.h"
#include "migrate/background.h"
#include "migrate/update_check.h"
#include "rpc/clients.h"
#include "rpc/conn.h"
#include "sched/taskcorn.h"
#include "service/autoid_sync.h"
#include "service/basetable_download.h"
#include "service/basetable_upload.h"
#include "service/checkout_upload.h"
#include "service/log_upload.h"
#include "service/receive_upload.h"
#include "service/shop_parameters.h"
#include "util/alert.h"

namespace tenvo::sched {

using log::Logger;

namespace {

constexpr const char* kMsgSkipBaseTable = "上次同步基础信息任务未完成，退出！%d";
constexpr const char* kMsgSkipCheckOut = "上次同步结账信息任务未完成，退出！%d";
constexpr const char* kMsgSkipLog = "上次同步日志任务未完成，退出！%d";
constexpr const char* kMsgHelloStart = "----开始Hello----";
constexpr const char* kMsgHelloName = "启动同步";
constexpr const char* kMsgHelloFailed = "启动同步超时或失败: ";
constexpr const char* kMsgHelloReply = "启动同步: ";
constexpr const char* kMsgAutoIdsEmpty = "autoId表没有任何数据，可能是店号配置错误，当前配置店号：";
constexpr const char* kAlertCheckToLocal = "检测到服务端同步数据到本地有错误，租户：%s 分店:%s 错误：%s";
constexpr const char* kAlertCheckToServer = "检测到同步数据到服务端有错误，租户：%s 分店:%s 错误：%s";
constexpr const char* kMsgAddJobFailed = "注册定时任务出错：";

// Ticks of the base-table job, skipped ones included, after which the next
// run that is not skipped does the full check instead of the incremental one.
constexpr int kFullCheckAfterTicks = 60;

std::string fullCheckAlert(const char* format, const util::Identity& id, const Error& err) {
  return fmt::sprintf(format, id.ClientShortName + id.TenantCode, id.ShopID, err.Text());
}

void addJob(const std::string& every, std::function<void()> job) {
  if (Error err = TaskCorn->AddFunc(every, std::move(job))) Logger.error(kMsgAddJobFailed + err.Text());
}

// What the groups were started with: the service's options (which outlive
// every job) and the clients, made on RPCConn once and shared by every run.
struct GroupClients {
  const util::ServiceOptions* options = nullptr;
  std::unique_ptr<rpc::SynBaseTableServiceClient> base;
  std::unique_ptr<rpc::UpdateLogServiceClient> log;
  std::unique_ptr<rpc::AutoIdServiceClient> autoId;
};
GroupClients clients;

SyncJobs& processJobs();

// A guarded job's state word: the counter and the runs in progress.
struct GuardState {
  int times = 0;
  int running = 0;
};
GuardState unpack(uint64_t word) {
  return {static_cast<int>(static_cast<uint32_t>(word)), static_cast<int>(static_cast<uint32_t>(word >> 32))};
}
uint64_t pack(GuardState s) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(s.running)) << 32) | static_cast<uint32_t>(s.times);
}

// Applies step to the state word as one atomic change; returns the state
// before and after it.
template <class Step>
std::pair<GuardState, GuardState> change(std::atomic<uint64_t>& word, Step step) {
  uint64_t seen = word.load();
  GuardState before, after;
  do {
    before = unpack(seen);
    after = step(before);
  } while (!word.compare_exchange_weak(seen, pack(after)));
  return {before, after};
}

bool skips(int times, int limit) { return times >= 1 && times < limit; }

// Merges one overlapping run's counters into the list another run left. Both
// are T_AUTOID as re-read after an exchange the server answered, and the run
// that ends last need not be the one that read last: a counter both hold keeps
// the higher value (the counters only rise, so it is the later read), and the
// ones the list lacks are added.
void mergeAutoIds(std::vector<model::SQLAutoID>& list, const std::vector<model::SQLAutoID>& result) {
  for (const model::SQLAutoID& counter : result) {
    auto same = std::find_if(list.begin(), list.end(), [&](const model::SQLAutoID& c) { return c.Id == counter.Id; });
    if (same == list.end()) {
      list.push_back(counter);
    } else if (counter.Value > same->Value) {
      *same = counter;
    }
  }
}

}  // namespace

int GuardedJob::Count() const { return unpack(state_.load()).times; }
int GuardedJob::Running() const { return unpack(state_.load()).running; }

void GuardedJob::Tick(const std::function<void()>& body) {
  auto [before, after] = change(state_, [this](GuardState s) {
    if (skips(s.times, limit_)) return GuardState{s.times + 1, s.running};
    return GuardState{1, s.running + 1};  // idle, or the limit: a new run
  });
  if (skips(before.times, limit_)) {
    board_.Skipped(name_);
    Logger.info(fmt::sprintf(skipMessage_, after.times));
    return;
  }
  RunRecord record(board_, clock_, name_);
  try {
    body();
  } catch (const std::exception& e) {
    release(false);
    record.Fail(e.what());
    throw;
  } catch (...) {
    release(false);
    record.Fail("an exception that is not a std::exception");
    throw;
  }
  release(true);
}

// A run gives up its own place among the runs in progress; the counter goes
// back to 0 only with the last of them, and not when that one failed.
void GuardedJob::release(bool ended) {
  change(state_, [ended](GuardState s) {
    --s.running;
    if (ended && s.running == 0) s.times = 0;
    return s;
  });
}

SyncJobs::SyncJobs(SyncCalls calls, const util::Identity& identity, JobBoard& board, Clock& clock)
    : calls_(std::move(calls)),
      identity_(identity),
      board_(board),
      clock_(clock),
      baseTable_(kJobBaseTable, 10, kMsgSkipBaseTable, board, clock),
      checkOut_(kJobCheckOut, 10, kMsgSkipCheckOut, board, clock),
      log_(kJobLog, 3, kMsgSkipLog, board, clock) {}

void SyncJobs::FirstRun() {
  RunRecord record(board_, clock_, kJobBaseTable);
  calls_.firstRun();
}

void SyncJobs::StartUpdates() {
  if (calls_.startDownloads) calls_.startDownloads();
}

void SyncJobs::BaseTableTick() {
  // Skipped ticks count toward the full check too.
  syncCheckTimes_.fetch_add(1);
  baseTable_.Tick([this] {
    if (syncCheckTimes_.load() <= kFullCheckAfterTicks) {
      calls_.needTablesToLocal();
      calls_.toServer();
      return;
    }
    syncCheckTimes_.store(0);
    if (Error err = calls_.checkBaseTableToLocal()) calls_.alert(fullCheckAlert(kAlertCheckToLocal, identity_, err));
    if (Error err = calls_.checkToServer()) calls_.alert(fullCheckAlert(kAlertCheckToServer, identity_, err));
  });
}

void SyncJobs::CheckOutTick() {
  checkOut_.Tick([this] { calls_.checkOutAndReceive(); });
}

void SyncJobs::LogTick() {
  log_.Tick([this] {
    calls_.syncLogs();
    if (exchangeAutoIds()) Logger.error(kMsgAutoIdsEmpty + identity_.ShopID);
  });
}

// A forced run overlaps the run it replaced, and each exchanges the counters
// from its own copy of the list. No lock is held over the exchange (a call
// that hangs would hold up every later run); instead each run hands its
// result back under the lock, and no run's result is dropped:
//  - a result equal to the copy it started from (nothing changed, or the
//    exchange failed) brings nothing new and leaves the list as it is;
//  - when no other run changed the list meanwhile, the result replaces it;
//  - otherwise it is merged into the list counter by counter.
// A difference the merge leaves against the table only makes the next run
// exchange again. Returns whether the list is empty afterwards.
bool SyncJobs::exchangeAutoIds() {
  std::vector<model::SQLAutoID> copy;
  uint64_t version = 0;
  {
    std::lock_guard lock(autoIdsMu_);
    copy = autoIds_;
    version = autoIdsVersion_;
  }
  std::vector<model::SQLAutoID> result = calls_.syncAutoID(copy);
  std::lock_guard lock(autoIdsMu_);
  if (result != copy) {
    if (autoIdsVersion_ == version) {
      autoIds_ = std::move(result);
    } else {
      mergeAutoIds(autoIds_, result);
    }
    ++autoIdsVersion_;
  }
  return autoIds_.empty();
}

std::vector<model::SQLAutoID> SyncJobs::autoIds() const {
  std::lock_guard lock(autoIdsMu_);
  return autoIds_;
}

void SyncJobs::UpdateTick() {
  RunRecord record(board_, clock_, kJobUpdate);
  if (calls_.startDownloads) calls_.startDownloads();
  if (calls_.updateMyself) calls_.updateMyself();
}

std::string BaseTableEvery(bool debug) { return debug ? "@every 1s" : "@every 10s"; }
std::string CheckOutEvery(bool debug) { return debug ? "@every 1s" : "@every 30s"; }
std::string LogEvery(bool debug) { return debug ? "@every 1s" : "@every 2m"; }
std::string UpdateEvery(bool debug) { return debug ? "@every 15s" : "@every 30m"; }

namespace {

// The service's calls: the sync passes on the shop database and the clients
// of the groups.
SyncCalls serviceCalls(const util::ServiceOptions& options) {
  SyncCalls c;
  c.firstRun = [&options] {
    db::Database& db = *db::Db;
    rpc::SynBaseTableServiceClient& base = *clients.base;
    service::SyncAllBaseTableToLocal(db, base);
    (void)service::SyncCheckBaseTableToLocal(db, base);
    service::SyncToServer(db, true, base);
    (void)service::SyncCheckToServer(db, base);
    service::SyncFirstTableToLocal(db, base);
    service::CheckWorkerPara(db, options.Identity.ShopID, base);
  };
  c.needTablesToLocal = [] { service::SyncNeedTablesToLocal(*db::Db, *clients.base); };
  c.toServer = [] { service::SyncToServer(*db::Db, false, *clients.base); };
  c.checkBaseTableToLocal = [] { return service::SyncCheckBaseTableToLocal(*db::Db, *clients.base); };
  c.checkToServer = [] { return service::SyncCheckToServer(*db::Db, *clients.base); };
  c.alert = [&options](const std::string& text) {
    util::PostAlert(options.Settings, options.Settings.SyncErrorChatID, text);
  };
  c.checkOutAndReceive = [] {
    (void)service::SyncCheckOutToServer(*db::Db, *clients.base);
    (void)service::SyncReceiveToServer(*db::Db, *clients.base);
  };
  c.syncLogs = [] { service::SyncLogs(*db::Db, *clients.log); };
  c.syncAutoID = [&options](const service::AutoIds& copy) {
    return service::SyncAutoID(copy, *db::Db, options.Identity.ShopID, *clients.autoId);
  };
  // The package downloads and the upgrade check run on threads of their own;
  // the self-update runs on the update job's thread.
  c.startDownloads = [&options] {
    migrate::StartBackground([&options] { fileserver::DownUpdateFiles(*db::Db, options); });
    migrate::StartBackground([&options] { migrate::UpdateSQLVerion(*db::Db, options); });
  };
  c.updateMyself = [&options] { fileserver::DoUpdateMyself(*db::Db, options); };
  return c;
}

SyncJobs& processJobs() {
  static SyncJobs jobs(serviceCalls(*clients.options), clients.options->Identity, Jobs, ProcessClock());
  return jobs;
}

}  // namespace

void SyncLogFirstRunAndAddTask(util::ServiceOptions& options) {
  clients.options = &options;
  clients.log = std::make_unique<rpc::UpdateLogServiceClient>(rpc::RPCConn);
  clients.autoId = std::make_unique<rpc::AutoIdServiceClient>(rpc::RPCConn);
  Logger.info(kMsgHelloStart);
  rpc::logpb::LogRequest request;
  request.set_name(kMsgHelloName);
  auto [reply, err] = clients.log->Hello(rpc::NewHelloContext(), request);
  if (err) Logger.fatal(kMsgHelloFailed + err.Text());
  options.Identity.ClientShortName = reply.message();
  Logger.info(kMsgHelloReply + options.Identity.ClientShortName);
  const std::string every = LogEvery(options.Debug);
  Jobs.Register(kJobLog, every);
  addJob(every, [] { processJobs().LogTick(); });
}

void BaseTableFirstRunAndAddTask(const util::ServiceOptions& options) {
  clients.base = std::make_unique<rpc::SynBaseTableServiceClient>(rpc::RPCConn);
  SyncJobs& jobs = processJobs();
  jobs.FirstRun();
  const std::string baseEvery = BaseTableEvery(options.Debug);
  Jobs.Register(kJobBaseTable, baseEvery);
  addJob(baseEvery, [] { processJobs().BaseTableTick(); });
  const std::string checkOutEvery = CheckOutEvery(options.Debug);
  Jobs.Register(kJobCheckOut, checkOutEvery);
  addJob(checkOutEvery, [] { processJobs().CheckOutTick(); });
}

void UpdateFirstCheckAndAddTask(const util::ServiceOptions& options) {
  SyncJobs& jobs = processJobs();
  jobs.StartUpdates();
  const std::string every = UpdateEvery(options.Debug);
  Jobs.Register(kJobUpdate, every);
  addJob(every, [] { processJobs().UpdateTick(); });
}

}  // namespace tenvo::sched
