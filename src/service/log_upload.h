// Operation-log upload: old entries are purged, then T_UPDATELOG goes to the
// sync server in batches of at most 300 rows over the client stream Sync of
// UpdateLogService, one UpdateLogMsg per row. A batch is marked in its rows
// (F_IsUpload 6) before it is sent and deleted once the server answers "ok";
// until then every run sends the same batch, whole, and marks no new rows.
#pragma once

#include "db/database.h"
#include "rpc/clients.h"

namespace tenvo::service {

namespace logpb = ::updatelog;

// The job. Everything is logged; nothing is returned. A batch one of whose
// rows could not be sent is kept whole for the next run, even when the
// server answers "ok".
void SyncLogs(db::Database& db, rpc::UpdateLogServiceClient& client);

}  // namespace tenvo::service
