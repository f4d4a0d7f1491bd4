// Update packages: the vendor's list of published packages for the tenant,
// the download of each package whose version the shop does not have into
// ./file/VERSION/KIND (a RAR package unpacked there and checked for its
// update.inf), and the record of each downloaded package in
// client_app_version. A recorded front-end server package starts the schema
// upgrade check.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "model/client_app_version.h"
#include "util/error.h"
#include "util/identity.h"

namespace tenvo::fileserver {

// The package records of a package-list reply's data: a list of package
// objects (null: none).
Result<std::vector<model::ClientAppVersion>> ParsePackageRecords(const nlohmann::json& data);

// The published packages of the options' tenant (one call of the package
// list, at the debug address in debug runs).
Result<std::vector<model::ClientAppVersion>> CheckFile(const util::ServiceOptions& options);

// One run: the list, the local rows, and a download on a thread of its own
// for every package whose version differs. Logs what it finds.
void DownUpdateFiles(db::Database& db, const util::ServiceOptions& options);

// Downloads, unpacks and checks one package, then saves its row (on a thread
// of its own, with the listen address of db::Config), logs a failed save or
// announces the saved package to the upgrade chat, and calls the callback.
// Failures are logged and alerted to the upgrade chat.
void DownFile(db::Database& db, const util::ServiceOptions& options, const model::ClientAppVersion& published,
              model::ClientAppVersion::FuncCall call);

// Called after a row is saved: a front-end server package starts the schema
// upgrade check on this thread.
void SaveCallBack(db::Executor* db, const util::ServiceOptions& options, const model::ClientAppVersion& row);

}  // namespace tenvo::fileserver
