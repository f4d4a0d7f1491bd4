// soak: runs the real tenvo-sync against the three stand-ins (shopdb-server,
// syncserver-sim, vendor-sim) under a random schedule of faults while both
// sides keep changing data, then stops the faults and the writers, lets the
// service finish and checks that the shop and the central copy agree.
//
//   soak --seed 7 --minutes 30 --out DIR [--bin BUILD_DIR] [--settle SECONDS] [--fault-gap SECONDS]
//        [--schedule-only]
//
// The schedule of faults is drawn from the seed before the run starts and
// the writers draw their operations from generators seeded by it, so a seed
// replays the same faults at the same times and the same writes in the same
// order (how far each writer gets between two faults is the machine's).
// The report goes to DIR/report.txt and DIR/report.json; the programs'
// folders and logs stay in DIR. Exit status 0 only with no difference, no
// crash, every SIGTERM stop ending with status 0 and no sanitizer report.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "db/config.h"
#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "soak/checks.h"
#include "soak/process.h"
#include "soak/writers.h"

namespace {

using namespace tenvo;
using namespace tenvo::soak;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The command line's settings. main requires out, fills in bin when it is not given, and makes
// both absolute before Run takes its copy.
struct Options {
  uint64_t seed = 7;
  double minutes = 30;
  fs::path out;
  fs::path bin;
  int settleSeconds = 600;
  double faultGapSeconds = 15;
  bool scheduleOnly = false;
};

// SIGINT or SIGTERM: the run ends early, its programs stopped.
volatile sig_atomic_t interrupted = 0;
// Only sets a flag, which is all a signal handler may do without care. The loops in Run::Main poll
// it, so the step in hand finishes first.
void onInterrupt(int) { interrupted = 1; }

// Returns 2 so that main can return the call itself; a failed run gives 1 and an interrupted one
// 130.
int usage(const std::string& problem) {
  std::fprintf(stderr,
               "soak: %s\nusage: soak --seed N --minutes M --out DIR [--bin BUILD_DIR] [--settle SECONDS] "
               "[--fault-gap SECONDS] [--schedule-only]\n",
               problem.c_str());
  return 2;
}

// ---- the schedule ----

struct FaultEvent {
  double at = 0;        // seconds after the start
  std::string kind;     // see kFaultKinds
  double duration = 0;  // how long the fault lasts (down time for kills)
  json detail;          // the fault body, the table locked, ...
};

// Each kind with its weight. The weights add up to 90 and need not make 100, because drawSchedule
// sums them: "syncserver fault" gets 34 of 90 draws, about 38 %. Reordering the list or changing a
// weight changes the schedule that a seed gives.
const std::vector<std::pair<std::string, int>> kFaultKinds = {
    {"service SIGKILL", 10},  {"service SIGTERM", 10}, {"shopdb-server kill", 7}, {"syncserver-sim kill", 7},
    {"syncserver fault", 34}, {"vendor-sim down", 5},  {"vendor-sim stall", 5},   {"shop database lock", 12}};

// Depends on its arguments alone and returns the events in ascending order of `at`, which the loop
// in Run::Main relies on. The draws come from one generator in sequence, so an added or removed
// draw shifts everything after it. Events may overlap, since a gap does not wait for the previous
// fault to end.
std::vector<FaultEvent> drawSchedule(uint64_t seed, double runSeconds, double meanGap) {
  std::mt19937_64 rng(seed * 7919ULL + 17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Gives 0 to n - 1; n must be above 0.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  int total = 0;
  for (const auto& [k, w] : kFaultKinds) total += w;
  std::vector<FaultEvent> events;
  const std::vector<std::string> methods = {"SyncToServer",          "SyncAllToServer",      "SyncToClient",
                                            "GetNeedSyncTables",     "SyncCheckOutToServer", "SyncReceiveToServer",
                                            "UpdateLogService/Sync", "AutoIdService/Sync"};
  // What the stall case below draws from: the methods above without SyncToClient and
  // GetNeedSyncTables.
  const std::vector<std::string> streams = {"SyncToServer",        "SyncAllToServer",       "SyncCheckOutToServer",
                                            "SyncReceiveToServer", "UpdateLogService/Sync", "AutoIdService/Sync"};
  // A quiet start of 10 s, or a sixth of a short run: a run of 30 s starts drawing at 5 s. The
  // first gap is added on top.
  double t = std::min(10.0, runSeconds / 6);
  for (;;) {
    // Exponentially distributed gaps, as for events that come independently. With a mean of 15 s,
    // a draw of 0.5 gives about 10.4 s. The factor 0.999 keeps the logarithm's argument at 0.001
    // or more, so no gap exceeds about 6.9 times the mean.
    t += -std::log(1.0 - unit(rng) * 0.999) * meanGap;
    // No fault starts in the last 3 s. One that started earlier may still be due to last beyond
    // the end; Main cuts it short when it settles.
    if (t > runSeconds - 3) break;
    int r = pick(total);
    std::string kind;
    // Weighted choice: r walks down the list, losing each weight it passes. r = 25 becomes 15,
    // then 5, which is below 7 and picks "shopdb-server kill".
    for (const auto& [k, w] : kFaultKinds) {
      if (r < w) {
        kind = k;
        break;
      }
      r -= w;
    }
    // detail starts as an empty object, which the schedule and the log leave out when they print
    // an event.
    FaultEvent e{t, kind, 0, json::object()};
    if (kind == "service SIGKILL" || kind == "service SIGTERM") {
      e.duration = 0.2 + unit(rng) * 3;
    } else if (kind == "shopdb-server kill" || kind == "syncserver-sim kill") {
      e.duration = 0.5 + unit(rng) * 6;
    } else if (kind == "syncserver fault") {
      e.duration = 3 + unit(rng) * 15;
      json fault;
      // Drawn for all six cases. Two of them replace it below, but the draw is spent either way,
      // so moving it into the other cases would alter later events of the same seed.
      std::string method = methods[static_cast<size_t>(pick(static_cast<int>(methods.size())))];
      switch (pick(6)) {
        case 0: fault = {{"code", "UNAVAILABLE"}, {"text", "soak: maintenance"}}; break;
        case 1: fault = {{"message", "busy"}}; break;
        case 2: fault = {{"delayMs", 1000 + pick(7000)}}; break;
        case 3:
          method = "SyncToClient";
          fault = {{"breakAfter", pick(3)}};
          break;
        case 4:
          method = streams[static_cast<size_t>(pick(static_cast<int>(streams.size())))];
          fault = {{"stallAfter", 1 + pick(4)}, {"delayMs", 2000 + pick(8000)}};
          break;
        default: fault = {{"message", "OK"}}; break;
      }
      // An object with the method as its key. endFaults goes by that key to clear the fault again.
      e.detail = {{method, fault}};
    } else if (kind == "vendor-sim down") {
      e.duration = 3 + unit(rng) * 20;
    } else if (kind == "vendor-sim stall") {
      e.duration = 5 + unit(rng) * 20;
      // One delay, from 5000 to 24999 ms, shared by the three paths.
      const int delay = 5000 + pick(20000);
      e.detail = {{"/api/v1/client-app-version", {{"delayMs", delay}}},
                  {"/reg-rest/api/v1/client-app-version", {{"delayMs", delay}}},
                  {"/api/sql/download", {{"delayMs", delay}}}};
    } else if (kind == "shop database lock") {
      e.duration = 1 + unit(rng) * 10;
      // Each statement sets a column to itself, so it writes inside lockShop's transaction without
      // changing any data the checks compare.
      static const std::vector<std::string> locks = {
          "UPDATE T_SYN_BASETABLE SET F_REMARK = F_REMARK WHERE F_TABLENAME = 'T_GOODS'",
          "UPDATE T_CHECKOUT SET F_SHOPID = F_SHOPID WHERE F_ID = 'B0002'",
          "UPDATE T_UPDATELOG SET F_REMARK = F_REMARK WHERE F_ID = (SELECT max(F_ID) FROM T_UPDATELOG)",
          "UPDATE T_AUTOID SET F_FORMAT = F_FORMAT WHERE F_ID = 'LocalNo'",
          "UPDATE T_RECEIVE SET F_SHOPID = F_SHOPID WHERE F_ID = 'R0002'"};
      e.detail = {{"statement", locks[static_cast<size_t>(pick(static_cast<int>(locks.size())))]}};
    }
    events.push_back(std::move(e));
  }
  return events;
}

// ---- helpers ----

int freePort() {
  // Binding to port 0 makes the kernel choose a free port, and getsockname tells which. The socket
  // is closed again so that the program meant to use the port can bind it. The result is 0 if the
  // bind fails.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Goes through the shell, which the redirections and quotes in the openssl commands need.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string readFile(const fs::path& p) {
  // A file that cannot be opened reads as empty text, so sanitizerReports can ask for logs without
  // checking that they exist.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Peak resident memory of a process in KiB (VmHWM), 0 when unknown.
int64_t peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The 6 skips the label; atoll then passes over the blanks and stops at the unit, so "VmHWM:
    // 51200 kB" gives 51200.
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

std::string fmtSeconds(double s) {
  char b[32];
  // Padded to seven places so that the times line up in the log and the schedule.
  std::snprintf(b, sizeof b, "%7.1fs", s);
  return b;
}

// ---- the run ----

class Run {
 public:
  explicit Run(Options o) : o_(std::move(o)) {}
  // Also runs after an early return from Main. The flag comes first so that the lock threads leave
  // their wait; they must be joined, because destroying a joinable std::thread ends the program.
  // The writers stop while the other members still exist, since the functions they were given call
  // back into this object. After a full run Main has already done all this, and the steps are
  // repeated.
  ~Run() {
    releaseLocks_ = true;
    for (auto& t : locks_) {
      if (t.joinable()) t.join();
    }
    if (shopWriter_) shopWriter_->Stop();
    if (centralWriter_) centralWriter_->Stop();
  }
  int Main();

 private:
  bool setUp();
  void applyFault(const FaultEvent& e);
  void endFaults(bool all);
  void supervise();
  void lockShop(double seconds, const std::string& statement);
  std::unique_ptr<db::Database> openShop();
  std::unique_ptr<db::Database> openCentral();
  void note(const std::string& line);
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  bool stopService(const std::string& why, int sig);
  void startAll();
  std::string sanitizerReports();
  std::map<std::string, int64_t> serviceErrors();
  void report(const CheckResult& checks, double runSeconds, double settleSeconds, bool settled);

  Options o_;
  // Fixed when the program is built; the SQL fixtures and the leak suppressions are read from this
  // tree.
  fs::path src_ = TENVO_SOURCE_DIR;
  Clock::time_point start_;
  int dbPort_ = 0, syncPort_ = 0, adminPort_ = 0, httpPort_ = 0, vendorPort_ = 0;
  std::string shopConnection_;
  std::unique_ptr<Child> shopdb_, syncsim_, vendor_, service_;
  std::map<Child*, double> restartAt_;  // children down on purpose, until then
  std::ofstream faultLog_;
  std::map<std::string, int64_t> faultsByKind_;
  // An entry here or in termStops_ fails the run. fatalExits_ is only reported.
  std::vector<std::string> crashes_;
  std::vector<std::string> termStops_;
  int64_t fatalExits_ = 0;
  int64_t peakKiB_ = 0;
  // A fault that lives inside a simulator until it is told otherwise. until is in seconds of
  // elapsed(), and detail is kept for the keys that endFaults has to clear.
  struct Lasting {
    double until;
    std::string kind;
    json detail;
  };
  std::vector<Lasting> lasting_;
  std::vector<std::thread> locks_;
  // Atomic because the lock threads read it while the main thread sets it. It is never set back to
  // false.
  std::atomic<bool> releaseLocks_{false};
  std::unique_ptr<ShopWriter> shopWriter_;
  std::unique_ptr<CentralWriter> centralWriter_;
};

// Needs start_ set and faultLog_ open. The flush after each line keeps the log complete up to the
// last event even if the run itself dies.
void Run::note(const std::string& line) {
  const std::string text = "T+" + fmtSeconds(elapsed()) + "  " + line;
  faultLog_ << text << "\n";
  faultLog_.flush();
  std::cout << "soak: " << text << std::endl;
}

// A new connection for each call, so the writers, the lock threads and the checks do not share
// one. Returns null when the server cannot be reached, which is normal while it is down; callers
// have to test for it.
std::unique_ptr<db::Database> Run::openShop() {
  db::OdbcOptions options;
  options.loginTimeoutSeconds = 5;
  auto [database, err] = db::OdbcDatabase::Open(shopConnection_, options);
  if (err) return nullptr;
  return std::move(database);
}

// Opens the centre's database file directly, so it does not depend on syncserver-sim answering.
std::unique_ptr<db::Database> Run::openCentral() {
  auto [database, err] = shopdb::ShopDatabase::Open((o_.out / "central.db").string());
  if (err) return nullptr;
  return std::move(database);
}

// Prepares folders, keys, settings and the four Child objects, but starts none of the programs;
// startAll does that. False means the reason is already on standard error.
bool Run::setUp() {
  const fs::path out = o_.out;
  std::error_code ec;
  // Whatever the output folder held before is deleted. The error code keeps a failure here from
  // throwing.
  fs::remove_all(out, ec);
  fs::create_directories(out / "shop" / "client" / "keys");
  fs::create_directories(out / "keys");
  fs::create_directories(out / "vendor" / "batches");
  const std::string keys = (out / "keys").string();
  // -nodes leaves the keys without a passphrase, so openssl has nothing to ask.
  const std::string ec256 = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // A certificate authority of the run's own and a signing request for the server; the request is
  // signed below, once the extension file exists.
  if (!run("openssl req -x509 " + ec256 + " -keyout " + keys + "/ca.key -out " + keys +
           "/ca.pem -days 30 -subj '/CN=tenvo soak CA' 2>/dev/null") ||
      !run("openssl req " + ec256 + " -keyout " + keys + "/sync.key -out " + keys +
           "/sync.csr -subj /CN=sync 2>/dev/null")) {
    std::fprintf(stderr, "soak: openssl failed\n");
    return false;
  }
  // The server's name goes in through an extension file, as openssl x509 -req adds no alternative
  // name by itself.
  writeFile(out / "keys" / "sync.ext", "subjectAltName=DNS:sync\n");
  if (!run("openssl x509 -req -in " + keys + "/sync.csr -CA " + keys + "/ca.pem -CAkey " + keys +
           "/ca.key -CAcreateserial -out " + keys + "/sync.pem -days 30 -extfile " + keys + "/sync.ext 2>/dev/null")) {
    std::fprintf(stderr, "soak: openssl failed\n");
    return false;
  }
  // The service gets the authority's certificate, not the server's own, under the path that
  // Key.Pem names in its config.json.
  fs::copy_file(out / "keys" / "ca.pem", out / "shop" / "client" / "keys" / "server.pem");
  // In a sanitizer tree every report goes to a file of its own in
  // OUT/sanitizer (a killed process's standard error may end mid-line);
  // options already in the environment are left as they are.
  fs::create_directories(out / "sanitizer");
  const std::string reports = (out / "sanitizer" / "report").string();
  // The environment is changed before any Child starts, because a program receives it at its
  // start.
  setenv("ASAN_OPTIONS", ("detect_leaks=1:halt_on_error=1:log_path=" + reports).c_str(), 0);
  setenv("UBSAN_OPTIONS", ("halt_on_error=1:print_stacktrace=1:log_path=" + reports).c_str(), 0);
  setenv("LSAN_OPTIONS", ("suppressions=" + (src_ / "scripts/lsan.supp").string() + ":print_suppressions=0").c_str(),
         0);
  setenv("TSAN_OPTIONS", ("log_path=" + reports).c_str(), 0);

  // Chosen once for the whole run: the ports are written into the settings files, so a restarted
  // program has to come back on the same one.
  dbPort_ = freePort();
  syncPort_ = freePort();
  adminPort_ = freePort();
  httpPort_ = freePort();
  vendorPort_ = freePort();

  // The front-end program's settings: "sa" / "soak-pass", enciphered as the
  // front-end stores them (the demo's credentials, password "demo-pass").
  writeFile(out / "shop" / "System.ini", "[DataBase]\nFile=127.0.0.1," + std::to_string(dbPort_) +
                                             ":KOVASDBLocal\nUserName=61C0E81557C2AB14\n"
                                             "Password=4E80C9601847FFB38B8D4443924D895F\n");
  json config = {
      {"SyncConfig",
       {{"HTTPPort", "127.0.0.1:" + std::to_string(httpPort_)}, {"Server", "127.0.0.1:" + std::to_string(syncPort_)}}},
      {"Key", {{"Pem", "./keys/server.pem"}}},
      {"Identity", {{"ShopID", kShopId}, {"ServerVer", "2.2.1"}}},
      {"Settings",
       {{"RestBaseURL", "http://127.0.0.1:" + std::to_string(vendorPort_)},
        {"DebugRestBaseURL", "http://127.0.0.1:" + std::to_string(vendorPort_)},
        {"RestToken", "soak-token"},
        {"UpgradeChatID", "10000000000000000002"}}}};
  writeFile(out / "shop" / "client" / "config.json", config.dump(2));
  writeFile(out / "vendor" / "packages.json", "{\"packages\": []}\n");

  db::DbSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = dbPort_;
  settings.DbName = "KOVASDBLocal";
  settings.User = "sa";
  settings.Password = "demo-pass";
  // The connection used by the writers, the lock threads and the checks; the service finds the
  // database through System.ini instead.
  auto [connection, cerr] = db::ConnectionString(settings, "FreeTDS");
  if (cerr) {
    std::fprintf(stderr, "soak: %s\n", cerr.Text().c_str());
    return false;
  }
  shopConnection_ = connection;

  const fs::path bin = o_.bin;
  // These arguments serve the first start only; startAll replaces them.
  shopdb_ = std::make_unique<Child>(
      "shopdb-server", bin / "tools/shopdb/shopdb-server",
      std::vector<std::string>{"--db", (out / "shop" / "shop.db").string(), "--database", "KOVASDBLocal", "--port",
                               std::to_string(dbPort_), "--user", "sa", "--password", "demo-pass", "--schema",
                               (src_ / "tools/soak/fixtures/soak_shop.sql").string()},
      out / "shop", out / "shopdb-server.log");
  syncsim_ = std::make_unique<Child>(
      "syncserver-sim", bin / "tools/syncserver/syncserver-sim",
      std::vector<std::string>{"--port", std::to_string(syncPort_), "--admin-port", std::to_string(adminPort_),
                               "--cert", keys + "/sync.pem", "--key", keys + "/sync.key", "--db",
                               (out / "central.db").string(), "--schema",
                               (src_ / "tools/soak/fixtures/soak_central.sql").string(), "--record-requests", "0"},
      out, out / "syncserver-sim.log");
  vendor_ =
      std::make_unique<Child>("vendor-sim", bin / "tools/vendorsim/vendor-sim",
                              std::vector<std::string>{"--port", std::to_string(vendorPort_), "--token", "soak-token",
                                                       "--batches", (out / "vendor" / "batches").string(), "--packages",
                                                       (out / "vendor" / "packages.json").string()},
                              out / "vendor", out / "vendor-sim.log");
  // The service runs from a copy beside its config.json and keys, inside the shop's folder.
  fs::copy_file(bin / "src/tenvo-sync", out / "shop" / "client" / "tenvo-sync");
  service_ =
      std::make_unique<Child>("tenvo-sync", out / "shop" / "client" / "tenvo-sync", std::vector<std::string>{"-debug"},
                              out / "shop" / "client", out / "tenvo-sync.log");
  // Opened after the folder was emptied and before the first note.
  faultLog_.open(out / "faults.log");
  return true;
}

void Run::startAll() {
  // The three servers come up one after another, each given up to 60 s to report that it listens,
  // and the service last, so that it finds them answering. A server that stays silent is noted and
  // the run goes on.
  for (Child* c : {shopdb_.get(), syncsim_.get(), vendor_.get()}) {
    if (!c->Running()) {
      c->Start("start");
      if (!c->WaitForLine("listening on", 60000)) note(c->name() + " did not report listening");
    }
  }
  // shopdb-server runs its --schema script on every start: a restart opens
  // the file as it is, without it.
  shopdb_->SetArgs({"--db", (o_.out / "shop" / "shop.db").string(), "--database", "KOVASDBLocal", "--port",
                    std::to_string(dbPort_), "--user", "sa", "--password", "demo-pass"});
  if (!service_->Running()) service_->Start("start");
}

// Stops the service with sig and waits for it; for SIGTERM its status must
// be 0 within 60 s (then it is killed).
bool Run::stopService(const std::string& why, int sig) {
  // Happens when a fault hits the service during the down time of an earlier one. It counts as a
  // good stop, as there is no status to judge.
  if (!service_->Running()) {
    note("service already down (" + why + ")");
    return true;
  }
  service_->Signal(sig);
  auto status = service_->Wait(sig == SIGTERM ? 60000 : 10000);
  if (!status) {
    termStops_.push_back("T+" + fmtSeconds(elapsed()) + " " + why + ": still running after 60 s, killed");
    service_->Signal(SIGKILL);
    service_->Wait(10000);
    return false;
  }
  if (sig == SIGTERM) {
    // A process ended by the signal itself has not exited in the sense of WIFEXITED, so a SIGTERM
    // that the service does not handle counts as a bad stop.
    const bool ok = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (!ok) termStops_.push_back("T+" + fmtSeconds(elapsed()) + " " + why + ": " + DescribeStatus(*status));
    note("service stopped by SIGTERM: " + DescribeStatus(*status));
    return ok;
  }
  return true;
}

void Run::lockShop(double seconds, const std::string& statement) {
  // A thread and a connection of its own, so the main loop keeps running while the lock is held.
  // The arguments are captured by value because the thread outlives this call. If the shop cannot
  // be opened, the thread ends without a lock.
  locks_.emplace_back([this, seconds, statement] {
    auto db = openShop();
    if (!db) return;
    auto [tx, err] = db->Begin();
    if (err) return;
    auto [n, xerr] = tx->Exec(statement);
    (void)n;
    (void)xerr;
    // Counted from when the statement returned, so time spent waiting for the row does not shorten
    // the hold. Sleeping in steps of 50 ms lets releaseLocks_ end it early.
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < until && !releaseLocks_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)tx->Rollback();
  });
}

// Starts one fault and leaves its end to others: a stopped program gets a time in restartAt_ for
// supervise, a simulator fault goes into lasting_ for endFaults, and a lock ends by itself.
// Stopping a program blocks the main loop, so events that fall due meanwhile are applied late but
// still in order.
void Run::applyFault(const FaultEvent& e) {
  ++faultsByKind_[e.kind];
  std::string detail = e.detail.empty() ? "" : " " + e.detail.dump();
  note("fault: " + e.kind + detail + " for " + fmtSeconds(e.duration));
  if (e.kind == "service SIGKILL" || e.kind == "service SIGTERM") {
    stopService(e.kind, e.kind == "service SIGKILL" ? SIGKILL : SIGTERM);
    // elapsed() is read after the stop, so the down time starts when the service has really ended.
    // A second fault while it is down replaces the time.
    restartAt_[service_.get()] = elapsed() + e.duration;
  } else if (e.kind == "shopdb-server kill") {
    shopdb_->Signal(SIGKILL);
    shopdb_->Wait(10000);
    restartAt_[shopdb_.get()] = elapsed() + e.duration;
  } else if (e.kind == "syncserver-sim kill") {
    syncsim_->Signal(SIGKILL);
    syncsim_->Wait(10000);
    restartAt_[syncsim_.get()] = elapsed() + e.duration;
  } else if (e.kind == "vendor-sim down") {
    vendor_->Signal(SIGKILL);
    vendor_->Wait(10000);
    restartAt_[vendor_.get()] = elapsed() + e.duration;
  } else if (e.kind == "syncserver fault") {
    httplib::Client admin("127.0.0.1", adminPort_);
    admin.set_connection_timeout(3);
    admin.set_read_timeout(5);
    auto res = admin.Post("/faults", e.detail.dump(), "application/json");
    if (!res || res->status != 200) note("  (syncserver-sim did not take the fault)");
    // Recorded even if the simulator did not answer; the fault is then cleared all the same.
    lasting_.push_back({elapsed() + e.duration, e.kind, e.detail});
  } else if (e.kind == "vendor-sim stall") {
    httplib::Client admin("127.0.0.1", vendorPort_);
    admin.set_connection_timeout(3);
    admin.set_read_timeout(5);
    auto res = admin.Post("/sim/faults", e.detail.dump(), "application/json");
    if (!res || res->status != 200) note("  (vendor-sim did not take the fault)");
    lasting_.push_back({elapsed() + e.duration, e.kind, e.detail});
  } else if (e.kind == "shop database lock") {
    lockShop(e.duration, e.detail["statement"]);
  }
}

// Ends the lasting faults whose time is up (all of them with `all`).
void Run::endFaults(bool all) {
  const double now = elapsed();
  for (auto it = lasting_.begin(); it != lasting_.end();) {
    if (!all && it->until > now) {
      ++it;
      continue;
    }
    json clear = json::object();
    for (auto& [key, value] : it->detail.items()) clear[key] = json::object();
    if (it->kind == "syncserver fault") {
      httplib::Client admin("127.0.0.1", adminPort_);
      admin.set_connection_timeout(3);
      admin.set_read_timeout(5);
      admin.Post("/faults", clear.dump(), "application/json");
    } else {
      httplib::Client admin("127.0.0.1", vendorPort_);
      admin.set_connection_timeout(3);
      admin.set_read_timeout(5);
      admin.Post("/sim/faults", clear.dump(), "application/json");
    }
    note("fault over: " + it->kind);
    it = lasting_.erase(it);
  }
}

// Restarts what is down once its down time is over, and tells an end that
// nobody asked for (a crash) from a stop that the run made.
void Run::supervise() {
  // The service stands last, so when several programs are due in the same pass, its servers are
  // started before it.
  for (Child* c : {shopdb_.get(), syncsim_.get(), vendor_.get(), service_.get()}) {
    if (c->Running()) {
      // Read while the process lives, as its /proc entry goes with it. The maximum spans all
      // starts of the service.
      if (c == service_.get()) peakKiB_ = std::max(peakKiB_, peakKiB(c->pid()));
      continue;
    }
    if (auto status = c->TakeEnded()) {
      // An end the run did not cause.
      if (c == service_.get() && c->WaitForLine("\tfatal\t", 0)) {
        ++fatalExits_;
        note("tenvo-sync stopped at a fatal error (" + DescribeStatus(*status) + ")");
        restartAt_[c] = elapsed() + 2;
      } else {
        crashes_.push_back("T+" + fmtSeconds(elapsed()) + " " + c->name() + " ended: " + DescribeStatus(*status));
        note(c->name() + " ended unasked: " + DescribeStatus(*status));
        // The restart is left to a later pass, about 1 s from now, or 2 s after a fatal error.
        restartAt_[c] = elapsed() + 1;
      }
      continue;
    }
    auto it = restartAt_.find(c);
    // A program that is down without an entry is started at once. Main uses this by clearing the
    // map before it settles.
    if (it != restartAt_.end() && it->second > elapsed()) continue;
    restartAt_.erase(c);
    c->Start("restart");
    // Waits up to 30 s for a server to listen again, so that the programs after it in the list
    // find it. The service is not waited for.
    if (c != service_.get() && !c->WaitForLine("listening on", 30000)) {
      note(c->name() + " did not report listening after its restart");
    } else {
      note(c->name() + " restarted");
    }
  }
}

// Returns one line per finding, or an empty string, which the verdict takes as no report. It looks
// in two places: the files written through log_path and the programs' own logs, for output that
// did not go to a file.
std::string Run::sanitizerReports() {
  static const std::vector<std::string> marks = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                 "WARNING: ThreadSanitizer",
                                                 "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"};
  std::string found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(o_.out / "sanitizer", ec)) {
    const std::string text = readFile(entry.path());
    if (text.empty()) continue;
    // Only the first line, at most 200 characters. Without a line end, find gives npos and the 200
    // applies.
    found += entry.path().filename().string() + ": " + text.substr(0, std::min<size_t>(text.find('\n'), 200)) + "\n";
  }
  for (Child* c : {shopdb_.get(), syncsim_.get(), vendor_.get(), service_.get()}) {
    const std::string text = readFile(c->log());
    for (const auto& m : marks) {
      size_t pos = 0;
      while ((pos = text.find(m, pos)) != std::string::npos) {
        const size_t end = text.find('\n', pos);
        found += c->name() + ": " + text.substr(pos, std::min<size_t>(end - pos, 200)) + "\n";
        // Goes on from the end of the line, so a mark repeated within a line counts once. At the
        // end of the text, the size makes the next find fail.
        pos = end == std::string::npos ? text.size() : end;
      }
    }
  }
  return found;
}

// The service's error and fatal lines, by message with digits folded.
std::map<std::string, int64_t> Run::serviceErrors() {
  std::map<std::string, int64_t> kinds;
  std::ifstream in(service_->log());
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) fields.push_back(f);
    // The fields are separated by tabs: the second is the level, the fourth the message, the fifth
    // an optional detail. Shorter lines are skipped.
    if (fields.size() < 4) continue;
    if (fields[1] != "error" && fields[1] != "fatal") continue;
    std::string kind = fields[1] + ": " + fields[3];
    if (fields.size() > 4) kind += " " + fields[4];
    std::string folded;
    // A run of digits becomes one #, so "bill 1234 failed" and "bill 98 failed" are both counted
    // as "bill # failed".
    for (char ch : kind) {
      if (ch >= '0' && ch <= '9') {
        if (folded.empty() || folded.back() != '#') folded += '#';
      } else {
        folded += ch;
      }
    }
    // Cut after folding, so messages that differ only beyond 160 characters are counted as one
    // kind.
    if (folded.size() > 160) folded = folded.substr(0, 160) + "...";
    ++kinds[folded];
  }
  return kinds;
}

// Writes the same results twice, as JSON and as text, and prints the text. Both writers must exist
// by now, as their figures are read here.
void Run::report(const CheckResult& checks, double runSeconds, double settleSeconds, bool settled) {
  const std::string sanitizer = sanitizerReports();
  const auto errors = serviceErrors();
  // settled is not part of the verdict: a run that reached the limit can still pass if its last
  // checks found nothing. Run::Main applies the same test for the exit status, so the two have to
  // change together.
  const bool ok = checks.differences.empty() && crashes_.empty() && termStops_.empty() && sanitizer.empty();
  json j;
  j["seed"] = o_.seed;
  j["minutes"] = o_.minutes;
  j["runSeconds"] = runSeconds;
  j["settleSeconds"] = settleSeconds;
  j["settled"] = settled;
  j["faultsByKind"] = faultsByKind_;
  j["rowsWritten"] = {{"shop", shopWriter_->rows()}, {"central", centralWriter_->rows()}};
  j["opsWritten"] = {{"shop", shopWriter_->OpsByKind()}, {"central", centralWriter_->OpsByKind()}};
  j["writerRetries"] = {{"shop", shopWriter_->retries()}, {"central", centralWriter_->retries()}};
  j["rowsCompared"] = checks.rowsCompared;
  json diffs = json::array();
  for (const auto& d : checks.differences) diffs.push_back({{"check", d.check}, {"text", d.text}});
  j["differences"] = diffs;
  j["operationLogDuplicates"] = checks.logDuplicates;
  j["notes"] = checks.notes;
  j["serviceErrors"] = errors;
  j["servicePeakKiB"] = peakKiB_;
  j["serviceStarts"] = service_->incarnations();
  j["fatalExits"] = fatalExits_;
  j["crashes"] = crashes_;
  j["sigtermStopsNotZero"] = termStops_;
  j["sanitizerReports"] = sanitizer;
  j["ok"] = ok;
  writeFile(o_.out / "report.json", j.dump(2) + "\n");

  std::ostringstream t;
  t << "soak run, seed " << o_.seed << ": " << (ok ? "PASSED" : "FAILED") << "\n";
  t << "duration: " << static_cast<int>(runSeconds) << " s of faults and writes, settle "
    << static_cast<int>(settleSeconds) << " s" << (settled ? "" : " (limit reached)") << "\n";
  t << "faults by kind:\n";
  for (const auto& [k, n] : faultsByKind_) t << "  " << k << ": " << n << "\n";
  t << "rows written: shop " << shopWriter_->rows() << " (" << shopWriter_->ops() << " operations), centre "
    << centralWriter_->rows() << " (" << centralWriter_->ops() << " operations)\n";
  t << "rows compared:\n";
  for (const auto& [k, n] : checks.rowsCompared) t << "  " << k << ": " << n << "\n";
  t << "differences: " << checks.differences.size() << "\n";
  for (const auto& d : checks.differences) t << "  [" << d.check << "] " << d.text << "\n";
  t << "operation-log rows at the centre more than once: " << checks.logDuplicates << "\n";
  for (const auto& n : checks.notes) {
    // The text shows the counters' figures only; the other notes are in report.json.
    if (n.rfind("counter ", 0) == 0) t << "  " << n << "\n";
  }
  t << "service: " << service_->incarnations() << " starts, " << fatalExits_ << " fatal stops, peak memory "
    << peakKiB_ / 1024 << " MiB\n";
  t << "crashes: " << crashes_.size() << "\n";
  for (const auto& c : crashes_) t << "  " << c << "\n";
  t << "SIGTERM stops not ending with status 0: " << termStops_.size() << "\n";
  for (const auto& c : termStops_) t << "  " << c << "\n";
  t << "sanitizer reports: " << (sanitizer.empty() ? "none\n" : "\n" + sanitizer);
  t << "service error lines by kind:\n";
  for (const auto& [k, n] : errors) t << "  " << n << "  " << k << "\n";
  writeFile(o_.out / "report.txt", t.str());
  std::cout << t.str();
}

// Runs in fixed phases: set-up, schedule, faults and writes, settling, stopping the programs,
// report. Returns 0 for a pass, 1 for a failure and 130 when interrupted.
int Run::Main() {
  // Skips setUp, so printing a schedule neither empties the folder nor starts anything.
  if (o_.scheduleOnly) {
    fs::create_directories(o_.out);
  } else if (!setUp()) {
    return 1;
  }
  const double runSeconds = o_.minutes * 60;
  const auto schedule = drawSchedule(o_.seed, runSeconds, o_.faultGapSeconds);
  {
    // Written before the run, so the plan can be held against faults.log, which tells what was
    // applied and when. The block closes the file before it is read back below.
    std::ofstream plan(o_.out / "schedule.txt");
    for (const auto& e : schedule) {
      plan << "T+" << fmtSeconds(e.at) << "  " << e.kind << " for " << fmtSeconds(e.duration)
           << (e.detail.empty() ? "" : " " + e.detail.dump()) << "\n";
    }
  }
  if (o_.scheduleOnly) {
    std::cout << readFile(o_.out / "schedule.txt");
    return 0;
  }
  // Set before startAll, whose notes use it. The time the programs take to start therefore counts
  // as part of the run.
  start_ = Clock::now();
  startAll();
  note("all four programs started");

  // Created once the servers are up. Each writer gets a function that opens a connection, not a
  // connection, so it can open another after a fault.
  shopWriter_ = std::make_unique<ShopWriter>(o_.seed, [this] { return openShop(); });
  centralWriter_ = std::make_unique<CentralWriter>(o_.seed, [this] { return openCentral(); });
  shopWriter_->Start();
  centralWriter_->Start();

  // The schedule is in order of time, so one index is enough, and several events that have fallen
  // due are applied in the same pass.
  size_t next = 0;
  while (elapsed() < runSeconds && !interrupted) {
    while (next < schedule.size() && schedule[next].at <= elapsed()) applyFault(schedule[next++]);
    endFaults(false);
    supervise();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Settle: writers and faults off, everything up, the service left to
  // finish until the checks pass twice in a row or the limit is reached.
  note("writers and faults off; settling");
  // The writers stop first so that the data stands still while the service catches up. The lock
  // threads are released before they are joined, and with restartAt_ empty supervise starts
  // whatever is down without waiting out its time.
  shopWriter_->Stop();
  centralWriter_->Stop();
  endFaults(true);
  releaseLocks_ = true;
  for (auto& t : locks_) t.join();
  restartAt_.clear();
  supervise();
  const auto settleStart = Clock::now();
  auto settleElapsed = [&] { return std::chrono::duration<double>(Clock::now() - settleStart).count(); };
  CheckResult checks;
  // Stands until the first real check replaces it, so a run whose databases never open fails
  // instead of passing with an empty list.
  checks.differences.push_back({"run", "the checks could not run: a database could not be opened"});
  bool settled = false;
  int clean = 0;
  // What the writers saw during the run cannot change by waiting: it joins
  // the differences after the settle.
  CheckInput input{shopWriter_->LogTags(), shopWriter_->CounterMax(), centralWriter_->CounterMax()};
  while (settleElapsed() < o_.settleSeconds && !interrupted) {
    supervise();
    auto shop = openShop();
    auto central = openCentral();
    if (shop && central) {
      // Replaced in each round: differences that the service has since worked off are gone from
      // the result.
      checks = RunChecks(*shop, *central, input);
      if (checks.differences.empty()) {
        // Two good rounds in a row, 3 s apart, so that a single lucky moment does not count as
        // settled.
        if (++clean >= 2) {
          settled = true;
          break;
        }
      } else {
        clean = 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  if (interrupted) {
    note("interrupted: the programs are stopped, no report");
    return 130;
  }
  for (const std::string& text : shopWriter_->Backsteps()) checks.differences.push_back({"counters", text});
  const double settleSeconds = settleElapsed();
  note(settled ? "settled" : "settle limit reached");
  if (!settled) {
    auto shop = openShop();
    auto central = openCentral();
    if (shop && central) checks = RunChecks(*shop, *central, input);
  }

  // The service stops first, while its servers are still up, so its exit status is not coloured by
  // losing them.
  stopService("end of run", SIGTERM);
  for (Child* c : {syncsim_.get(), vendor_.get(), shopdb_.get()}) {
    c->Signal(SIGTERM);
    auto status = c->Wait(30000);
    if (!status) {
      c->Signal(SIGKILL);
      c->Wait(10000);
      // Having to kill a program counts as a crash, as does a status other than 0 below. Both are
      // added before report reads the list.
      crashes_.push_back(c->name() + " did not stop on SIGTERM within 30 s");
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      crashes_.push_back(c->name() + " stopped with " + DescribeStatus(*status));
    }
  }
  report(checks, runSeconds, settleSeconds, settled);
  const bool ok = checks.differences.empty() && crashes_.empty() && termStops_.empty() && sanitizerReports().empty();
  return ok ? 0 : 1;
}

}  // namespace

// Takes each flag as "--flag value" or "--flag=value", checks the result and hands it to Run.
int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    if (a.rfind("--", 0) != 0) return usage("unexpected " + a);
    // The one flag without a value, so it is dealt with before a value is looked for.
    if (a == "--schedule-only") {
      o.scheduleOnly = true;
      continue;
    }
    // "--seed=7" has its sign at position 6, which leaves "--seed" in a and "7" in value.
    if (size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.erase(eq);
    } else {
      if (i + 1 >= args.size()) return usage(a + " wants a value");
      value = args[++i];
    }
    // The number conversions throw on text that is no number or out of range, and the handler
    // turns that into the usage message.
    try {
      if (a == "--seed") {
        o.seed = std::stoull(value);
      } else if (a == "--minutes") {
        o.minutes = std::stod(value);
      } else if (a == "--out") {
        o.out = value;
      } else if (a == "--bin") {
        o.bin = value;
      } else if (a == "--settle") {
        o.settleSeconds = std::stoi(value);
      } else if (a == "--fault-gap") {
        o.faultGapSeconds = std::stod(value);
      } else {
        return usage("unknown flag " + a);
      }
    } catch (const std::exception&) {
      return usage("bad value for " + a);
    }
  }
  if (o.out.empty()) return usage("--out is required");
  if (o.minutes <= 0) return usage("--minutes must be above 0");
  // An absolute path stays valid for a program that runs in another folder.
  o.out = fs::absolute(o.out);
  if (o.bin.empty()) {
    // The build tree this program belongs to: <bin>/tools/soak/soak.
    o.bin = fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
  }
  o.bin = fs::absolute(o.bin);
  // With SIGPIPE ignored, writing to a connection whose other end was just killed returns an error
  // instead of ending the soak run.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, onInterrupt);
  signal(SIGTERM, onInterrupt);
  // The temporary Run is destroyed after Main returns and before the program exits, which joins
  // the threads that are left.
  return Run(o).Main();
}
