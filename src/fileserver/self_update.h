// Self-update: once the release of this client that the server side
// publishes has been downloaded (client_app_version kind "Tenvo") and is due,
// its file, checked against the published checksum, replaces the running
// executable; the new code runs from the next start.
#pragma once

#include <string>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::fileserver {

void DoUpdateMyself(db::Database& db, const std::string& release);

// Replaces the running executable with the file at path; a failed swap puts
// the old executable back.
Error doUpdate(const std::string& path);

}  // namespace tenvo::fileserver
