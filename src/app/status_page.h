// The local status page, "/status": whether the shop is in step, for support
// staff who should not have to read logs. Per registry table its kind,
// watermark and last sync; the bills and operation-log rows waiting to be
// sent; what each scheduled job did last; who this client is and which sync
// server it talks to. JSON by default, a small HTML page for browsers.
//
// The page reads only what the jobs already keep and a few cheap queries,
// each allowed to wait for a lock only kStatusLockWaitMs: a query that fails
// or times out shows its error in its own section and the rest still shows.
// Nothing secret (passwords, keys, tokens, connection strings) is shown.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "util/identity.h"

namespace tenvo::app {

// How long each query of the page may wait for a lock held by someone else.
inline constexpr int kStatusLockWaitMs = 300;

// The status as a JSON object (see status_page.cpp for its members). Times are
// local ISO-8601 times as the log writes them, or null.
nlohmann::ordered_json BuildStatus(db::Database& db, const util::Identity& identity);

// The status as a small HTML page; every text in it is escaped.
std::string StatusHtml(const nlohmann::ordered_json& status);

// The answer's body and content type for a request with this Accept header:
// HTML when it asks for text/html, JSON otherwise.
struct StatusAnswer {
  std::string body;
  std::string contentType;
};
StatusAnswer RenderStatus(db::Database& db, const util::Identity& identity, const std::string& accept);

}  // namespace tenvo::app
