/*
 * Reads and updates single named values in T_SYSTEM and trims old rows from T_DISPOSE, with each
 * method running one statement through the caller's Db handle.
 */
#include "model/system.h"

#include "model/row_read.h"

namespace tenvo::model {

Result<std::string> System::GetValueByID(const std::string& id) const {
  auto [table, err] = db::QueryAll(*Db, "select F_VALUE from T_SYSTEM where F_ID = ?", {db::Str(id)});
  if (err) return {"", err};
  if (table.rows.empty()) return {"", Error::NotFound("T_SYSTEM中没有此项：" + id)};
  return {textOf(table.rows[0][0]), Error()};
}

// An id without a row also gives 0, since the update inserts nothing.
int64_t System::UpdateValue(const std::string& id, const std::string& value) const {
  auto [n, err] =
      Db->Exec("update T_SYSTEM set F_VALUE = ? where F_ID = ?", {db::Str(value), db::Str(id)});
  return err ? 0 : n;
}

int64_t SQLDispose::ClearHistory() const {
  auto [n, err] = Db->Exec("delete from T_DISPOSE where F_MONTH < (Select GetDate()-60)");
  return err ? 0 : n;
}

}  // namespace tenvo::model
