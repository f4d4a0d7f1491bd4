// The script runner: runs the upgrade scripts of a folder (script_file.h,
// script_dir.h) upward or takes them back downward on the shop database, and
// keeps the names of the applied ones in the bookkeeping table
// gorp_migrations, which it creates when the database has none.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::migrate {

inline constexpr const char* kMigrationsTable = "gorp_migrations";

// How a run ended, beyond its error.
struct RunOutcome {
  Error err;                      // as Run() returns it
  size_t planned = 0;             // scripts this run was to apply (or take back)
  size_t applied = 0;             // of those, the ones done
  size_t recordedBefore = 0;      // scripts gorp_migrations listed when the run began
  bool beforeAnyScript = false;   // the run ended before its first script started
  bool stopped = false;           // a stop was asked for: the run ended between scripts
  std::string failedScript;       // the script whose statement failed, if one did
};

struct DBMigrate {
  db::Database* Db = nullptr;       // the pool the scripts run on
  std::string LineSeparator = "GO";  // the statement separator line
  bool IsDownDir = false;            // false: upward; true: downward
  std::string MigrateDir;            // folder of the scripts
  std::string Driver = "mssql";      // SQL dialect; only "mssql" is known

  // Upward: applies, in run order, every script not recorded in
  // gorp_migrations. Downward: takes back, in reverse order, every script
  // from the first one up to and including the last recorded one. Each
  // script runs in a transaction of its own (unless its part says
  // "notransaction") together with the insert or delete of its row; the
  // first failing statement rolls back its script and ends the run, the
  // scripts before it stay done. Every script of the run is read before the
  // first one runs, so a script that cannot be read or parsed, or a recorded
  // id without its file, ends the run before anything is applied.
  //
  // The error reads "脚本升级发生错误: " (or 降级) followed by the cause; for a
  // failing statement the database's error, " handling " and the file name.
  // On success a line "<date time> 脚本升级完成！ 影响脚本数量:  N" goes to
  // standard error (not to the log).
  Error Run() const;

  // The same, reporting how far the run got. When *stop becomes true the run
  // ends after the script in progress (never in the middle of one), with an
  // error that says so and `stopped` set. Each script is logged as it starts.
  RunOutcome RunUntilStopped(const std::atomic<bool>* stop) const;
};

}  // namespace tenvo::migrate
