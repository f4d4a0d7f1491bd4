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

namespace tenvo::fileserver {

// The package records of a package-list reply's data: a list of package
// objects (null: none).
Result<std::vector<model::ClientAppVersion>> ParsePackageRecords(const nlohmann::json& data);

// The published packages of the tenant (one call of the package list).
Result<std::vector<model::ClientAppVersion>> CheckFile(bool debug, const std::string& tenantCode,
                                                      const std::string& token);

// One run: the list, the local rows, and a download on a thread of its own
// for every package whose version differs. Logs what it finds.
void DownUpdateFiles(db::Database& db, bool debug, const std::string& tenantCode, const std::string& token);

// Downloads, unpacks and checks one package, then saves its row (on a thread
// of its own) with the callback.
void DownFile(db::Database& db, const model::ClientAppVersion& published, model::ClientAppVersion::FuncCall call);

// Called after a row is saved: a front-end server package starts the schema
// upgrade check on this thread.
void SaveCallBack(db::Executor* db, const model::ClientAppVersion& row);

}  // namespace tenvo::fileserver
