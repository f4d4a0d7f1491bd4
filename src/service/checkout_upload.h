// Bill upload: finished bills go to the sync server in batches of at most 50,
// each bill with its child rows and receptions as one CheckOutMsg, over the
// client stream SyncCheckOutToServer. A batch is marked in the bills
// (F_ISCHECKED 6) before it is sent and marked uploaded (1) only when the
// server answers "ok"; until then every run sends the same batch again and
// marks no new bills.
#pragma once

#include <vector>

#include "db/database.h"
#include "rpc/clients.h"
#include "util/error.h"

namespace tenvo::service {

namespace basepb = ::syn::base::table;

// Marks a new batch when none is waiting, reads the batch and assembles its
// messages, in batch order. Logs nothing; the errors carry their own wording.
Result<std::vector<basepb::CheckOutMsg>> GetSyncCheckOutMsgList(db::Database& db);

// The job: sends the batch and, on "ok", records the upload in the registry
// row T_CHECKOUT and marks the bills uploaded. Nothing to send makes no call.
// Every failure is logged and returned; the batch then stays for the next run.
Error SyncCheckOutToServer(db::Database& db, rpc::SynBaseTableServiceClient& client);

}  // namespace tenvo::service
