// client_app_version: one row per kind of published package this client has
// downloaded (the front-end program's server package "TORVO服务器", this client
// "Tenvo"): the version the shop has and where the local HTTP service serves
// its file. The table belongs to the shop database; this client never creates it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

inline constexpr const char* kKindTorvoServer = "TORVO服务器";
inline constexpr const char* kKindTenvo = "Tenvo";

struct ClientAppVersion {
  ClientAppVersion() = default;
  explicit ClientAppVersion(db::Executor* db) : Db(db) {}

  db::Executor* Db = nullptr;

  std::string UID;            // uid, primary key: the published record's id
  std::string ClientUID;      // client_uid: kept as received
  std::string Kind;           // kind
  std::string UpdateVer;      // update_ver
  std::string UpdateURL;      // update_url: locally, listen address + "/" + saved file name
  db::Value UpdateDate;       // update_date, may be NULL
  std::string CheckSum;       // check_sum
  std::string UpdateMessage;  // update_message

  static constexpr const char* TableName = "client_app_version";

  // Called after every save attempt with the handle, the row and the
  // write's error (empty when the row was written).
  using FuncCall = std::function<void(db::Executor* db, const ClientAppVersion& row, const Error& written)>;

  Result<std::vector<ClientAppVersion>> GetAll() const;
  // The row of this kind (the last one the query returns when there are
  // several); none is a not-found error.
  Result<ClientAppVersion> GetByKind(const std::string& kind) const;
  // The row of this kind and version (likewise the last one when there are
  // several); none is a not-found error.
  Result<ClientAppVersion> GetByKindAndVer(const std::string& kind, const std::string& ver) const;
  // Records a downloaded package: inserts the published record, or updates
  // the row of its kind (keeping its uid, client_uid and kind), with UpdateURL
  // listenAddress (the local HTTP service's, ":1357"), "/" and fileName, then
  // calls `call` whether the write failed or not. A lookup error other than
  // not-found returns at once: nothing written or called.
  Result<ClientAppVersion> Save(const ClientAppVersion& published, const std::string& fileName,
                                const std::string& listenAddress, const FuncCall& call) const;
};

}  // namespace tenvo::model
