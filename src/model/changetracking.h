// What changed in the shop database, through SQL Server Change Tracking: the
// current version, a table's changed keys after a version, and the tracked
// tables that have changes. Read-only; table and key-column names come from
// the registry or the catalog and are written into the statements as they
// stand, versions are bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

// One changed key.
struct AutoIDChangeVersion {
  std::string AutoId;                // the key value as text
  std::string SYS_CHANGE_OPERATION;  // "I", "U" or "D"
  int64_t SYS_CHANGE_VERSION = 0;
};

// The database's current version; 0 and an error when change tracking is off.
Result<int64_t> GetCTCurrentVersion(db::Database& db);
// The highest change version recorded for the table; 0 when it has none.
Result<int64_t> GetTableChangesMaxVersion(db::Database& db, const std::string& table);
// The oldest version from which the table's changes can still be read
// (CHANGE_TRACKING_MIN_VALID_VERSION): a client in step only up to an older
// version has lost changes to retention clean-up. 0 when the table is not
// tracked.
Result<int64_t> GetCTMinValidVersion(db::Database& db, const std::string& table);
// The changed keys of the table after version, in the order the database
// returns them.
Result<std::vector<AutoIDChangeVersion>> GetChanges(db::Database& db, const std::string& table,
                                                    const std::string& keyColName, int64_t version);
// Names of the tracked tables with changes after version, in catalog order.
// One failing count fails the whole call.
Result<std::vector<std::string>> GetNeedTrackingTables(db::Database& db, int64_t version);

// The first column of the first row as an integer; 0 without error when there
// is no row.
Result<int64_t> SelectOneIntCol(db::Database& db, const std::string& sql,
                                const db::Params& params = {});
// The first column of every row as text.
Result<std::vector<std::string>> SelectOneColList(db::Database& db, const std::string& sql,
                                                  const db::Params& params = {});

}  // namespace tenvo::model
