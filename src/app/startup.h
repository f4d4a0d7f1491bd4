// The start-up steps that run on the main thread before the jobs start: the
// shop database, the client identity, the download folder, the registry's key
// columns.
#pragma once

#include "db/database.h"
#include "util/identity.h"

namespace tenvo::app {

// Reads the numeric tenant id from T_SYSTEM (fatal when it cannot be read),
// establishes the client identity from what config.json gave (configured)
// and the shop database, makes the download folder, removes the download
// spool files a stopped process left in the working directory (one log line
// each) and fills in missing key columns of the registry.
void checkConfig(db::Database& db, const util::IdentityConfig& configured, util::Identity& identity);

// When the server side publishes another release of this client than the
// running one, applies it in the background (start-up does not wait). Called
// after the sync server's greeting: the update's alert names the client by
// the short name the greeting gives, which must not change under it.
void StartPublishedReleaseUpdate(db::Database& db, const util::ServiceOptions& options);

// The tenant id text as a number: decimal digits with an optional sign, else 0.
int64_t tenantIdOf(const std::string& text);

}  // namespace tenvo::app
