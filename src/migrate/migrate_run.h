// Upgrade and downgrade runs, requested over the local HTTP service
// ("/migrate", a POST whose body is the front-end server package's version):
// the staged scripts run upward, or the scripts of the last upgrade run back
// downward, and the version records switch to match.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <httplib.h>

#include "db/database.h"
#include "model/gorp_version.h"
#include "util/error.h"
#include "util/identity.h"

namespace tenvo::migrate {

// How long a run waits for a staging or another run that uses the script
// folder before it gives up.
inline constexpr std::chrono::minutes kScriptFolderWait{5};

// Whether a "/migrate" request from this address may run: loopback, this
// PC's own interface addresses (`own`, as the request finds them), and the
// addresses listed in `allowed` (commas or spaces between).
bool MigrateCallerAllowed(const std::string& remoteAddr, const std::string& allowed,
                          const std::vector<std::array<uint8_t, 16>>& own = {});

// Logs each entry of a MigrateAllowedAddresses value that is no IP address
// (at start-up: such an entry never lets a caller in); returns how many.
size_t CheckMigrateAllowedAddresses(const std::string& allowed);

// For the service's stop: a run in progress ends after the script it is
// running (its records say where it stopped, and the next run of the same
// release goes on from there) and no new run starts.
void StopRuns();
// Waits until no run is in progress, at most `limit`; true when none is.
bool WaitRunsEnded(std::chrono::milliseconds limit);
// Whether a run is in progress.
bool RunInProgress();
// Runs may start again (tests, after StopRuns).
void AllowRuns();

// The handler of "/migrate", working on db. Callers not allowed get 403; other
// methods than POST an empty 200; then the version check and the run, with
// the reply texts the point-of-sale program knows.
void MigrateServer(db::Database& db, const util::ServiceOptions& options, const httplib::Request& req,
                   httplib::Response& res);

// Brings the database to the release of the downloaded front-end server
// package: nothing when it is there, else the staged upgrade or the downgrade
// to the release before the last upgrade. Runs one at a time.
Error Migrate(db::Database& db, const util::ServiceOptions& options,
              std::chrono::milliseconds wait = kScriptFolderWait);

// The run from cur to target and the switch of the version records.
Error saveMigrate(db::Database& db, const util::ServiceOptions& options, model::GorpVersion cur,
                  const std::string& target);

// Runs the staged scripts upward (after forgetting the scripts of the last
// upgrade) or the scripts of the last upgrade downward. A failed wipe of
// gorp_migrations ends it before any script runs.
Error migrateRun(db::Database& db, bool down);

}  // namespace tenvo::migrate
