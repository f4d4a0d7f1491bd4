// Base-table download: the server's changes to the shop's download tables
// (F_ISGO 1) come back as T-SQL records, one server stream per table, and
// are applied locally (model/apply.h), which moves the table's watermark.
// First-download tables (F_ISGO 3) are filled once from the server and then
// become upload tables. The scheduler runs the full, check and first-download
// passes at start-up, then quick passes, and a check pass instead of every
// 61st quick one.
#pragma once

#include <vector>

#include "db/database.h"
#include "model/synbasetable.h"
#include "rpc/clients.h"
#include "util/error.h"

namespace tenvo::service {

namespace basepb = ::syn::base::table;

// Downloads the download tables at the full-transfer mark. Errors are
// logged, never returned.
void SyncAllBaseTableToLocal(db::Database& db, rpc::SynBaseTableServiceClient& client);

// Downloads every download table after its own watermark. Returns the error
// of the last table that failed, or of reading the registry.
Error SyncCheckBaseTableToLocal(db::Database& db, rpc::SynBaseTableServiceClient& client);

// Asks the server which tables changed after the highest download watermark
// and downloads those of them that are download tables here. Errors are
// logged, never returned.
void SyncNeedTablesToLocal(db::Database& db, rpc::SynBaseTableServiceClient& client);

// Downloads the first-download tables at the full-transfer mark; each then
// becomes an upload table. Errors are logged, never returned.
void SyncFirstTableToLocal(db::Database& db, rpc::SynBaseTableServiceClient& client);

// Downloads the tables of these registry rows, in order: the table's records
// are all received, into a spool file in the working directory
// (download_spool.h), before any is applied, so a stream that breaks applies
// nothing; a spool that cannot be written applies nothing either. Returns
// the error of the last table that failed (a later success does not clear
// it); each failure is logged.
Error SyncBaseTableToLocal(db::Database& db, const std::vector<model::SynBaseTable>& tables,
                           rpc::SynBaseTableServiceClient& client);

}  // namespace tenvo::service
