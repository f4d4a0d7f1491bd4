// The shop's set-up on the sync server: the shop parameters
// (T_WORKERQUEUEPARAMETER), which the server initialises when the shop has
// fewer of them than the shop-independent set, and the system values the
// client reports (the schema version after an upgrade).
#pragma once

#include <string>

#include "db/database.h"
#include "rpc/clients.h"
#include "util/error.h"

namespace tenvo::service {

// Asks the server (InitWorkerPara) to set up the shop's parameters when the
// shop has fewer rows than the shop-independent set. Never writes the table
// itself; everything is logged.
void CheckWorkerPara(db::Database& db, const std::string& shopID, rpc::SynBaseTableServiceClient& client);

// Reports one system value (id and value). Only a failed call is returned;
// a reply other than "ok" is not an error.
Error UpdateSystemTableToServer(const std::string& id, const std::string& value,
                                rpc::SynBaseTableServiceClient& client);

}  // namespace tenvo::service
