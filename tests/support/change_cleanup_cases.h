// Change tracking's retention clean-up on the emulator's clock, for the
// emulator's in-process and TDS tests alike. LoadCleanUpHistory tracks T_X
// and T_Y with the case's options and commits, at clock minutes 0, 60 and
// 120, versions 1 and 2 (T_X), 3 (T_X) and 4 (T_Y); the case then moves the
// clock on by `after` minutes more, which runs the clean-up.
#pragma once

#include <chrono>

#include "shopdb/shopdb.h"
#include "util/error.h"

namespace tenvo::testing {

struct CleanUpCase {
  const char* options;  // ALTER DATABASE ... SET CHANGE_TRACKING = ON (options)
  int after;            // minutes after the last commit
  int64_t minValidX, minValidY;
  int changesLeftX, changesLeftY;  // CHANGETABLE(CHANGES t, 0) rows
};

inline constexpr CleanUpCase kCleanUpCases[] = {
    // Retention past the first commits: T_Y, unchanged then, rises with T_X.
    {"CHANGE_RETENTION = 2 HOURS, AUTO_CLEANUP = ON", 0, 2, 2, 1, 1},
    {"CHANGE_RETENTION = 2 HOURS, AUTO_CLEANUP = ON", 60, 3, 3, 0, 1},
    {"CHANGE_RETENTION = 120 MINUTES, AUTO_CLEANUP = ON", 120, 4, 4, 0, 0},
    {"CHANGE_RETENTION = 30 MINUTES", 0, 3, 3, 0, 1},
    {"CHANGE_RETENTION = 1 DAYS, AUTO_CLEANUP = ON", 120, 0, 0, 3, 1},
    {"CHANGE_RETENTION = 1 DAYS", 23 * 60, 3, 3, 0, 1},
    {"CHANGE_RETENTION = 1 MINUTES, AUTO_CLEANUP = OFF", 24 * 60, 0, 0, 3, 1},
};

inline Error LoadCleanUpHistory(shopdb::ShopDatabase& db, const CleanUpCase& c) {
  if (Error e = db.RunScript(std::string("ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON (") + c.options + ")\n" +
                             "CREATE TABLE T_X (F_ID int NOT NULL PRIMARY KEY)\n"
                             "CREATE TABLE T_Y (F_ID int NOT NULL PRIMARY KEY)\n"
                             "ALTER TABLE T_X ENABLE CHANGE_TRACKING\n"
                             "ALTER TABLE T_Y ENABLE CHANGE_TRACKING\n"
                             "INSERT INTO T_X VALUES (1)\n"
                             "INSERT INTO T_X VALUES (2)\n")) {
    return e;
  }
  if (Error e = db.AdvanceClock(std::chrono::minutes(60))) return e;
  if (Error e = db.Exec("INSERT INTO T_X VALUES (3)").err) return e;
  if (Error e = db.AdvanceClock(std::chrono::minutes(60))) return e;
  return db.Exec("INSERT INTO T_Y VALUES (1)").err;
}

}  // namespace tenvo::testing
