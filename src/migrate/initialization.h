// Start-up of the schema upgrade: the version records table with its "CUR"
// row, the staging folders, and the script runner's bookkeeping table. Runs
// once, before the connection to the sync server is made; anything it cannot
// set up ends the process.
#pragma once

#include "db/database.h"

namespace tenvo::migrate {

void Initialization(db::Database& db);

}  // namespace tenvo::migrate
