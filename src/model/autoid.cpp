/*
 * Reads the counters of one shop that carry the sync mark, and writes a list of counters back with
 * an update first and an insert second. Both methods work through the handle in Db, which the read
 * also hands to each counter it returns; SaveList tests it, while GetNeedSyncByShop needs it to be
 * set. The two JSON functions use the same six key names, so what to_json writes AssignFields can
 * read.
 */
#include "model/autoid.h"

#include <cstdio>
#include <ctime>

#include "model/row_read.h"
#include "platform/platform.h"
#include "util/record_copy.h"

namespace tenvo::model {

namespace {

constexpr const char* kSyncMark = "同步";
constexpr const char* kMsgNoHandle = "批量保存autoId表出错，数据连接为空！";
constexpr const char* kMsgInsertFailed = "插入autoId表出错，id: ";

// "2019/03/05 14:07:09 插入autoId表出错，id:  A1 <error>" on standard error,
// not in the log file.
void reportInsertFailure(const std::string& id, const Error& err) {
  const platform::LocalTime now = platform::ToLocalTime(std::time(nullptr));
  char stamp[32];
  // The text takes 19 characters and its terminator, so the 32 bytes are enough.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &now.tm);
  // kMsgInsertFailed already ends in a blank, which with the one added here makes the two blanks
  // before the id.
  std::string line = std::string(stamp) + " " + kMsgInsertFailed + " " + id + " " + err.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::vector<SQLAutoID>> SQLAutoID::GetNeedSyncByShop(const std::string& shopID) const {
  auto [table, err] = db::QueryAll(
      *Db,
      "select F_ID, F_TYPE, F_VALUE, F_FORMAT, F_REMARK, F_SHOPID from T_AUTOID where F_ShopID = ? and F_Remark = ?",
      {db::Str(shopID), db::Str(kSyncMark)});
  if (err) return {{}, err};
  std::vector<SQLAutoID> out;
  for (const db::Row& r : table.rows) {
    SQLAutoID c(Db);
    // Cells are taken by position, so the select list above and these indexes must change
    // together.
    c.Id = textOf(r[0]);
    // A cell that intOf gives no number for counts as 0 here and in Value; it does not fail the
    // read.
    c.AutoIdType = static_cast<int32_t>(intOf(r[1]).value_or(0));
    c.Value = static_cast<int32_t>(intOf(r[2]).value_or(0));
    c.Format = textOf(r[3]);
    c.Remark = textOf(r[4]);
    c.ShopId = textOf(r[5]);
    out.push_back(std::move(c));
  }
  return {std::move(out), Error()};
}

Error SQLAutoID::SaveList(const std::vector<SQLAutoID>& counters) const {
  if (Db == nullptr) return Error::New(kMsgNoHandle);
  for (const SQLAutoID& c : counters) {
    // Never below the shop's own value: the point-of-sale program may have
    // taken numbers while the server's answer was on its way, and a counter
    // set back hands the same numbers out again.
    auto [n, err] = Db->Exec(
        "update T_AutoId set F_Value = case when F_Value > ? then F_Value else ? end where F_Id = ? and F_ShopId = ?",
        {db::Int(c.Value), db::Int(c.Value), db::Str(c.Id), db::Str(c.ShopId)});
    // n counts matched rows, even where the CASE keeps the old number: with 120 stored and 100
    // sent, the row stays at 120, n is 1 and no insert follows. The insert is reached when no row
    // matched or the update failed.
    if (!err && n > 0) continue;
    Error ierr = Db->Exec(
                       "insert into T_AUTOID (F_ID, F_TYPE, F_VALUE, F_FORMAT, F_REMARK, F_SHOPID) "
                       "values (?, ?, ?, ?, ?, ?)",
                       {db::Str(c.Id), db::Int(c.AutoIdType), db::Int(c.Value), db::Str(c.Format), db::Str(c.Remark),
                        db::Str(c.ShopId)})
                     .err;
    if (ierr) reportInsertFailure(c.Id, ierr);
  }
  return Error();
}

void to_json(nlohmann::json& j, const SQLAutoID& r) {
  j = {{"Id", r.Id},         {"AutoIdType", r.AutoIdType}, {"Value", r.Value},
       {"Format", r.Format}, {"Remark", r.Remark},         {"ShopId", r.ShopId}};
}

void AssignFields(const nlohmann::json& obj, SQLAutoID& r) {
  // Built on the first call and reused afterwards; a renamed key has to change in to_json too.
  static const util::FieldTable<SQLAutoID> fields = util::FieldTable<SQLAutoID>()
                                                        .Field("Id", &SQLAutoID::Id)
                                                        .Field("AutoIdType", &SQLAutoID::AutoIdType)
                                                        .Field("Value", &SQLAutoID::Value)
                                                        .Field("Format", &SQLAutoID::Format)
                                                        .Field("Remark", &SQLAutoID::Remark)
                                                        .Field("ShopId", &SQLAutoID::ShopId);
  fields.Assign(obj, r);
}

}  // namespace tenvo::model
