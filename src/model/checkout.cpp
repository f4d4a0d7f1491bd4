/*
 * Moves bills through their upload states, reads the bills being sent, sums stored-value card
 * amounts and runs the clean-up deletes. The batch is not held in memory: it is whatever rows have
 * F_ISCHECKED 6, so SetSyncData comes first, then the reads, then SetUploadEnd. SetUploadEnd
 * confirms every row at 6, including rows marked after the batch was read, so no new marking may
 * fall between reading and confirming. All bill reads share one decoder, and both sums share one
 * helper.
 */
#include "model/checkout.h"

#include "model/changetracking.h"
#include "model/row_read.h"
#include "model/workerqueueparameter.h"
#include "util/value_text.h"

namespace tenvo::model {

namespace {

constexpr const char* kStoredValueCard = "储值卡";
constexpr const char* kDeleteDaysParameter = "InputDeleteCheckOutDays";

constexpr const char* kMsgBadDays = "店内参数值清空帐单天数出错：";
constexpr const char* kMsgClearReceives = "清空历史数据接待单出错， ";
constexpr const char* kMsgClearCredits = "清空挂账数据接待单出错， ";
constexpr const char* kMsgClearBills = "清空账单数据接待单出错， ";

// The three clean-up statements; the shop id and the day count are bound.
constexpr const char* kClearReceives =
    "Delete From T_Receive  where F_CheckOutID in                                                           \n"
    "\t(Select F_ID From T_CheckOut  where F_ShopID = ? and F_DateTime < (Select GetDate()-?)  and F_ISCHECKED=1\n"
    "\t and not F_ID in (select F_PRIORCHECKOUTID From T_Receive where not F_PRIORCHECKOUTID is NULL)\n"
    "\t) and F_PRIORCHECKOUTID is NULL and F_DATETIME <  (Select GetDate()-?) ";
// Bill and credit record must both be old enough. Subtracting a number from GetDate() goes back
// that many days, so with 90 a credit dated 80 days ago stays even if its bill is 100 days old.
constexpr const char* kClearCredits =
    "Delete From t_credit  where F_CheckOutID in \n"
    "\t(Select F_ID From T_CheckOut  where F_ShopID =  ? and F_ISCHECKED=1 and F_DateTime < (Select GetDate()-?))\n"
    " and F_CREDITDATE < (Select GetDate()-?) ";
// The inner test for NULL matters here and in kClearReceives: NOT IN against a list holding a NULL
// is never true, so a single reception without a prior bill would keep the delete from matching
// anything.
constexpr const char* kClearBills =
    "Delete From T_CheckOut  where F_ShopID =  ? and F_DateTime < (Select GetDate()-?) and F_ISCHECKED=1\n"
    "\t\t\t\t\t and not F_ID in (select F_PRIORCHECKOUTID From T_Receive where not F_PRIORCHECKOUTID is NULL)\n"
    "\t\t\t\t\t and F_ID in (select F_CHECKOUTID from T_RECEIVE where F_DATETIME < (Select GetDate()-?)) ";

// Cells are found by column name, which lets the same decoder serve the four-column select of
// GetByID and the "select *" of GetNeedSyncData.
SQLCheckOut billOf(db::Database* handle, const ColumnMap& cols, const db::Row& r) {
  SQLCheckOut b(handle);
  b.ID = textOf(cols.at(r, "F_ID"));
  b.ClientID = textOf(cols.at(r, "F_CLIENTID"));
  const db::Value& when = cols.at(r, "F_DATETIME");
  // NULL is tested first and becomes empty text, so rfc3339Of sees only real values.
  b.DateTime = db::IsNull(when) ? "" : rfc3339Of(when);
  b.Integral = static_cast<float>(floatOf(cols.at(r, "F_INTEGRAL")).value_or(0));
  return b;
}

Result<std::vector<SQLCheckOut>> bills(db::Database* handle, const std::string& sql, const db::Params& params) {
  auto [table, err] = db::QueryAll(*handle, sql, params);
  if (err) return {{}, err};
  ColumnMap cols(table.columns);
  std::vector<SQLCheckOut> out;
  out.reserve(table.rows.size());
  for (const db::Row& r : table.rows) out.push_back(billOf(handle, cols, r));
  return {std::move(out), Error()};
}

// A sum over no rows is NULL, which counts as 0.
Result<float> sum(db::Database& db, const std::string& sql, const db::Params& params) {
  auto [table, err] = db::QueryAll(db, sql, params);
  if (err) return {0, err};
  if (table.rows.empty() || table.rows[0].empty()) return {0, Error()};
  return {static_cast<float>(floatOf(table.rows[0][0]).value_or(0)), Error()};
}

}  // namespace

Result<SQLCheckOut> SQLCheckOut::GetByID(const std::string& id) const {
  auto [found, err] =
      bills(Db, "select F_ID, F_CLIENTID, F_DATETIME, F_INTEGRAL from T_CHECKOUT where F_Id = ?", {db::Str(id)});
  if (err) return {{}, err};
  if (found.empty()) return {{}, Error::NotFound("没有此帐单：" + id)};
  return {std::move(found.front()), Error()};
}

Result<std::vector<SQLCheckOut>> SQLCheckOut::GetNeedSyncData() const {
  return bills(Db, "SELECT * FROM T_CHECKOUT  WHERE F_ISCHECKED = 6", {});
}

Error SQLCheckOut::SetSyncData() const {
  // Top without an order leaves the choice of bills to the database. Rows still at 6 from an
  // unconfirmed round are not counted: 30 left over and 50 newly marked make a batch of 80.
  return Db->Exec("Update Top(50) T_CHECKOUT set F_ISCHECKED=6 WHERE F_ISCHECKED = 0 Or F_ISCHECKED Is null ").err;
}

Result<int64_t> SQLCheckOut::GetNeedUploadCount() const {
  return SelectOneIntCol(*Db, "select count(*) from T_CHECKOUT where F_ISCHECKED = ?", {db::Str("6")});
}

Error SQLCheckOut::SetUploadEnd() const {
  return Db->Exec("Update T_CHECKOUT set F_ISCHECKED=1 WHERE F_ISCHECKED = 6").err;
}

Result<float> SQLCheckOutPayment::GetClientPaySumByCheckOutID(const std::string& checkOutID) const {
  return sum(*Db, "select sum(F_Gathering) as Sum from T_CHECKOUTPAYMENT where F_CheckOutId = ? and F_Type = ?",
             {db::Str(checkOutID), db::Str(kStoredValueCard)});
}

Result<float> SQLCredit::GetCreditSumByCheckOutID(const std::string& checkOutID) const {
  return sum(*Db, "select sum(F_CREDITMONEY) as Sum from T_CREDIT where F_CheckOutId = ? and F_Type = ?",
             {db::Str(checkOutID), db::Str(kStoredValueCard)});
}

Error ClearLocalCheckOut(db::Database& db, const std::string& shopID) {
  auto [value, err] = SQLWorkerQueueParameter(&db).GetValueByIDShop(kDeleteDaysParameter, shopID);
  if (err) return err;
  std::optional<int64_t> days = util::ParseInt64(value);
  // The days are read and parsed before the first delete, so a parameter that is not a number
  // removes nothing.
  if (!days) return Error::New(kMsgBadDays + value);
  // One list serves all three statements because each has its placeholders in the order shop,
  // days, days. A statement that changes this order needs a list of its own.
  const db::Params params = {db::Str(shopID), db::Int(*days), db::Int(*days)};
  // This delete and the next find their rows through T_CheckOut, so they have to run while the
  // bills are still there.
  if (Error e = db.Exec(kClearReceives, params).err) return e.Wrap(kMsgClearReceives);
  if (Error e = db.Exec(kClearCredits, params).err) return e.Wrap(kMsgClearCredits);
  if (Error e = db.Exec(kClearBills, params).err) return e.Wrap(kMsgClearBills);
  return Error();
}

}  // namespace tenvo::model
