// Self-update: once the release of this client that the server side
// publishes has been downloaded (client_app_version kind "Tenvo") and is due,
// its file, checked against the published checksum, replaces the running
// executable. A release is applied once: the applied release and checksum are
// kept in ./self-update.json, so that neither a later run of the update job
// nor a later start (of a build that still reports the old version) applies
// and announces it again. After a swap the service restarts into the new
// executable (see SetRestartAfterUpdate).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "db/database.h"
#include "util/error.h"
#include "util/identity.h"

namespace tenvo::fileserver {

// Applies the release the server side publishes (the options' ServerVer)
// when it is due, with the outcome posted to the upgrade chat. Two calls never
// apply a release at the same time: a call that finds another one applying
// logs it and leaves the release to the next run.
void DoUpdateMyself(db::Database& db, const util::ServiceOptions& options);
// The same for the executable file at `executable` instead of the running one.
void DoUpdateMyself(db::Database& db, const util::ServiceOptions& options, const std::filesystem::path& executable);

// Where the applied release is remembered, below the working directory.
inline constexpr const char* kAppliedReleaseFile = "./self-update.json";

// Called once a release has replaced the running executable (with the
// release): the service stops and starts the new executable. Not set, nothing
// restarts and the new code runs from the next start.
void SetRestartAfterUpdate(std::function<void(const std::string& release)> restart);

// Replaces the running executable with the file at path; a failed swap puts
// the old executable back.
Error doUpdate(const std::string& path);
// The same for the executable file at `executable`.
Error doUpdate(const std::string& path, const std::filesystem::path& executable);

}  // namespace tenvo::fileserver
