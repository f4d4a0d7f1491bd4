// Self-update: once the release of this client that the server side
// publishes has been downloaded (client_app_version kind "Tenvo") and is due,
// its file, checked against the published checksum, replaces the running
// executable; the new code runs from the next start.
#pragma once

#include <filesystem>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::fileserver {

// Applies the release when it is due, with the outcome posted to the upgrade
// chat. Two calls never apply a release at the same time: a call that finds
// another one applying logs it and leaves the release to the next run.
void DoUpdateMyself(db::Database& db, const std::string& release);
// The same for the executable file at `executable` instead of the running one.
void DoUpdateMyself(db::Database& db, const std::string& release, const std::filesystem::path& executable);

// Replaces the running executable with the file at path; a failed swap puts
// the old executable back.
Error doUpdate(const std::string& path);
// The same for the executable file at `executable`.
Error doUpdate(const std::string& path, const std::filesystem::path& executable);

}  // namespace tenvo::fileserver
