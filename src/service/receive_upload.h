// Reception upload: keeps the server's copy of open receptions (not yet
// settled into a bill) current. Change Tracking on T_RECEIVE, from the
// watermark of the registry row T_RECEIVE, finds what changed: open
// receptions travel as whole ReceiveMsg documents, deleted ones as a guarded
// delete statement, settled ones are left to the bill upload. The server
// answers with the receptions to delete locally.
#pragma once

#include <vector>

#include "db/database.h"
#include "rpc/clients.h"
#include "util/error.h"

namespace tenvo::service {

namespace basepb = ::syn::base::table;

// The messages for the receptions changed after the watermark, in change
// order. Logs its own failures; any failure drops the whole list.
Result<std::vector<basepb::ReceiveMsg>> GetSyncReceiveList(db::Database& db);

// The job. The stream is opened on every run, also with nothing to send, so
// that the reply can name receptions to delete; they are deleted whatever
// the reply's message says. On "ok" the watermark moves to the change
// version read before the changes. Every failure is logged and returned.
Error SyncReceiveToServer(db::Database& db, rpc::SynBaseTableServiceClient& client);

}  // namespace tenvo::service
