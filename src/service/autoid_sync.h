// Auto-number reconciliation: the shop's counters marked 同步 in T_AUTOID are
// compared with the copy kept in memory since the last reconciliation; when
// they differ, all of them go to the sync server over the client stream Sync
// of AutoIdService, and the counters it answers are written back. The copy
// starts empty at process start, so the first run uploads whenever the shop
// has such counters.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "model/autoid.h"
#include "rpc/clients.h"
#include "util/error.h"

namespace tenvo::service {

using AutoIds = std::vector<model::SQLAutoID>;

// The shop's counters marked 同步.
Result<AutoIds> InitAutoIds(db::Database& db, const std::string& shopID);

struct AutoIdCheck {
  AutoIds counters;  // the table's counters when they changed, else empty
  bool unchanged = false;
};

// Whether the table's counters differ from the copy: in number, or in the
// value of a counter with the same id (nothing else is compared). A failing
// read is logged and counts as unchanged.
AutoIdCheck CheckAutoIds(const AutoIds& copy, db::Database& db, const std::string& shopID);

// The job: when the counters changed, sends them all, saves the server's
// answer (never lowering a counter) and returns the counters read afterwards
// as the new copy, each with the value the server answered for it, so that a
// number taken while the call was under way is sent by the next run. With
// nothing changed, or on any failure (logged), the copy comes back as it was.
AutoIds SyncAutoID(const AutoIds& copy, db::Database& db, const std::string& shopID, rpc::AutoIdServiceClient& client);

}  // namespace tenvo::service
