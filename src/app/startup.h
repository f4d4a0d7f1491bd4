// The start-up steps that run on the main thread before the jobs start: the
// shop database, the client identity, the download folder, the registry's key
// columns.
#pragma once

#include "db/database.h"

namespace tenvo::app {

// Reads the numeric tenant id from T_SYSTEM (fatal when it cannot be read),
// establishes the client identity, makes the download folder and fills in
// missing key columns of the registry.
void checkConfig(db::Database& db);

// The tenant id text as a number: decimal digits with an optional sign, else 0.
int64_t tenantIdOf(const std::string& text);

}  // namespace tenvo::app
