/*
 * Reads the package records of client_app_version and stores the record of a downloaded package.
 * Every read uses the select list in kColumns and is decoded by rowOf, and the lookups for a
 * single row go through lastRow. Save depends on the not-found error of GetByKind to choose
 * between inserting and updating, then passes the outcome to the callback and returns it as well.
 */
#include "model/client_app_version.h"

#include "model/row_read.h"

namespace tenvo::model {

namespace {

// The column order is the index order in rowOf. The text ends without a blank, so an added
// condition must begin with one.
constexpr const char* kColumns =
    "select uid, client_uid, kind, update_ver, update_url, update_date, check_sum, update_message "
    "from client_app_version";

constexpr const char* kInsertSql =
    "insert into client_app_version (uid, client_uid, kind, update_ver, update_url, update_date, "
    "check_sum, update_message) values (?, ?, ?, ?, ?, ?, ?, ?)";

// The row is addressed by uid, whose value is therefore bound last.
constexpr const char* kUpdateSql =
    "update client_app_version set update_ver = ?, update_url = ?, update_date = ?, check_sum = ?, "
    "update_message = ? where uid = ?";


ClientAppVersion rowOf(db::Executor* db, const db::Row& r) {
  ClientAppVersion out(db);
  out.UID = textOf(r[0]);
  out.ClientUID = textOf(r[1]);
  out.Kind = textOf(r[2]);
  out.UpdateVer = textOf(r[3]);
  out.UpdateURL = textOf(r[4]);
  // Kept as the database value, not as text, so that a NULL date is still NULL when Save writes
  // it.
  out.UpdateDate = r[5];
  out.CheckSum = textOf(r[6]);
  out.UpdateMessage = textOf(r[7]);
  return out;
}

// The last row of the query; none is a not-found error naming what was looked for.
Result<ClientAppVersion> lastRow(db::Executor* db, const std::string& sql, const db::Params& params,
                                 const std::string& wanted) {
  auto [t, err] = db::QueryAll(*db, sql, params);
  if (err) return {ClientAppVersion(db), err};
  if (t.rows.empty()) return {ClientAppVersion(db), Error::NotFound("client_app_version中没有此记录：" + wanted)};
  return {rowOf(db, t.rows.back()), Error()};
}

}  // namespace

Result<std::vector<ClientAppVersion>> ClientAppVersion::GetAll() const {
  auto [t, err] = db::QueryAll(*Db, kColumns);
  if (err) return {{}, err};
  std::vector<ClientAppVersion> out;
  out.reserve(t.rows.size());
  for (const db::Row& r : t.rows) out.push_back(rowOf(Db, r));
  return {std::move(out), Error()};
}

Result<ClientAppVersion> ClientAppVersion::GetByKind(const std::string& kind) const {
  return lastRow(Db, std::string(kColumns) + " where kind = ?", {db::Str(kind)}, kind);
}

Result<ClientAppVersion> ClientAppVersion::GetByKindAndVer(const std::string& kind, const std::string& ver) const {
  return lastRow(Db, std::string(kColumns) + " where kind = ? and update_ver = ?", {db::Str(kind), db::Str(ver)},
                 kind + " " + ver);
}

Result<ClientAppVersion> ClientAppVersion::Save(const ClientAppVersion& published, const std::string& fileName,
                                                const std::string& listenAddress, const FuncCall& call) const {
  const std::string url = listenAddress + "/" + fileName;

  auto [row, lookup] = GetByKind(published.Kind);
  Error written;
  // Not-found is itself an error, so it has to be tested before the general case; the other way
  // round, a new kind could never get its first row.
  if (lookup.IsNotFound()) {
    row = published;
    // The assignment above replaced the whole record, handle included, so this model's handle is
    // put back.
    row.Db = Db;
    row.UpdateURL = url;
    written = Db->Exec(kInsertSql, {db::Str(row.UID), db::Str(row.ClientUID), db::Str(row.Kind),
                                    db::Str(row.UpdateVer), db::Str(row.UpdateURL), row.UpdateDate,
                                    db::Str(row.CheckSum), db::Str(row.UpdateMessage)})
                  .err;
  } else if (lookup) {
    return {ClientAppVersion(Db), lookup};
  } else {
    // row is the stored record here, and its uid must survive because the update looks for it: if
    // the stored uid is A and the published one B, row A is changed and returned.
    row.UpdateVer = published.UpdateVer;
    row.UpdateDate = published.UpdateDate;
    row.CheckSum = published.CheckSum;
    row.UpdateMessage = published.UpdateMessage;
    row.UpdateURL = url;
    written = Db->Exec(kUpdateSql, {db::Str(row.UpdateVer), db::Str(row.UpdateURL), row.UpdateDate,
                                    db::Str(row.CheckSum), db::Str(row.UpdateMessage), db::Str(row.UID)})
                  .err;
  }

  // An empty callback is allowed, and calling one would throw. After a failed write, row still
  // shows the new values although the table does not hold them.
  if (call) call(Db, row, written);
  return {row, written};
}

}  // namespace tenvo::model
