// Base-table upload: the shop's changes to its upload tables (F_ISGO 2) go to
// the sync server as T-SQL records, one client stream per table, and the
// table's watermark moves once the server answers "ok". The scheduler runs a
// full and a check pass at start-up, then quick passes, and a check pass
// instead of every 61st quick one.
#pragma once

#include <chrono>

#include "db/database.h"
#include "model/synbasetable.h"
#include "rpc/clients.h"
#include "util/error.h"

namespace tenvo::service {

namespace basepb = ::syn::base::table;

// The base-table passes, up and down, wait this long between two tables.
inline constexpr std::chrono::milliseconds kTableGap{10};

// The transfer message of a registry row: table, key column and type, and
// its watermark.
basepb::UpdateTableMsg TransferMsg(const model::SynBaseTable& t);

// Trims T_DISPOSE, then uploads: with `full` every upload table at the
// full-transfer mark; otherwise (the quick pass) the upload tables that
// Change Tracking shows changed since the highest upload watermark, when
// the database has moved past it. Errors are logged, never returned.
void SyncToServer(db::Database& db, bool full, rpc::SynBaseTableServiceClient& client);

// Uploads every upload table with its own watermark. Returns the error of
// the last table that failed, or of reading the registry.
Error SyncCheckToServer(db::Database& db, rpc::SynBaseTableServiceClient& client);

// Uploads one table: its changes after msg's watermark with the call
// SyncToServer, or the whole table with SyncAllToServer at the full-transfer
// mark and when change-tracking clean-up has passed the watermark. Records
// are sent as their rows are read; the stream opens with the first record,
// so nothing to send makes no call. On "ok" the watermark moves to the
// version read before the changes (after a whole-table upload at least to
// the table's minimum valid version). Every failure is logged and returned;
// the watermark then stays.
Error SyncBaseTableToServer(db::Database& db, const basepb::UpdateTableMsg& msg,
                            rpc::SynBaseTableServiceClient& client);

}  // namespace tenvo::service
