/*
 * Builds the messages that carry a whole bill or a whole reception: the document's own row as an
 * SQL record, some of its values as plain fields, and the rows of its child tables as groups.
 * GetCheckOutMsg adds the message of each reception of the bill through receiveMsg, which
 * GetReceiveMsg uses for a single one. The list of child tables is read at the start and passed
 * down, and a table's foreign-key column decides where its rows go. An empty message without error
 * means that the document's row was not found.
 */
#include "model/documents.h"

#include <vector>

#include "model/checkout.h"
#include "model/receive.h"
#include "model/sqlgen.h"
#include "model/synbasetable.h"
#include "util/json_decode.h"

namespace tenvo::model {

namespace {

constexpr const char* kMsgReadConsumes = "GetReceiveMsg：sqlConsume.GetByReceiveID出错：";
constexpr const char* kMsgReadConsumeWorkers = "GetReceiveMsg：sqlConsumeWorker.GetByReceiveID出错：";

constexpr const char* kCheckOutFK = "F_CHECKOUTID";
constexpr const char* kReceiveFK = "F_RECEIVEID";
constexpr const char* kConsumeFK = "F_CONSUMEID";
constexpr const char* kConsumeWorkerFK = "F_CONSUMEWORKERID";

using Records = std::vector<basepb::BaseSqlMsg>;
using ChildTables = std::vector<SynBaseTable>;

// The rows a select finds, as insert and update records at version 0. The id
// the select compares with is bound.
Result<Records> generate(db::Database& db, const std::string& table, const std::string& keyCol,
                         const std::string& keyType, const std::string& select, const std::string& id) {
  // The table is named both here and in the select, and the two must agree.
  basepb::UpdateTableMsg msg;
  msg.set_tablename(table);
  msg.set_keycolname(keyCol);
  msg.set_keycoltype(keyType);
  return CreateInsertUpdateSQLList(db, msg, select, 0, {db::Str(id)});
}

// Letter case is ignored, so a registry entry "f_consumeid" matches F_CONSUMEID. A table whose
// column matches none of the four names above appears in no message.
bool hangsUnder(const SynBaseTable& child, const char* fk) { return util::EqualFoldAscii(child.FKColName, fk); }

// "select * from <child> where <fk> = ?", with the foreign-key column as the
// registry stores it.
std::string childSelect(const SynBaseTable& child) {
  // Table and column names cannot be bound as parameters, so they are joined in as text; only the
  // id stays a placeholder.
  return "select * from " + child.BaseTableName + " where " + child.FKColName + " = ?";
}

basepb::TableSQLMsg group(const std::string& table, const std::string& keyCol, const std::string& keyType) {
  basepb::TableSQLMsg g;
  g.set_tablename(table);
  g.set_keycolname(keyCol);
  g.set_keycoltype(keyType);
  return g;
}

void addRecords(basepb::TableSQLMsg& g, Records& records) {
  // The records are moved out, so the caller must not read them afterwards.
  for (basepb::BaseSqlMsg& r : records) *g.add_baseitems() = std::move(r);
}

// The SQL type class of a column, from an empty select of it.
Result<db::ColumnType> columnType(db::Database& db, const std::string& table, const std::string& column) {
  // The condition is never true, so no row is fetched, yet the result still describes its columns.
  auto [t, err] = db::QueryAll(db, "select " + column + " from " + table + " where 1 = 0");
  if (err) return {db::ColumnType::kUnknown, err};
  return {t.types.empty() ? db::ColumnType::kUnknown : t.types.front(), Error()};
}

// The record that tells the server to delete every row under a parent:
// "<head> = <id>", the id written by the literal writer as the column's type
// asks ('...' or N'...').
Result<basepb::BaseSqlMsg> deleteOnly(db::Database& db, const std::string& table, const std::string& fkCol,
                                      const std::string& head, const std::string& id) {
  auto [type, err] = columnType(db, table, fkCol);
  if (err) return {{}, err};
  basepb::BaseSqlMsg m;
  m.set_tablename(table);
  // The statement travels as text and cannot carry a bound value, hence the literal. With head
  // "Delete From T_CONSUMEWORKER where F_RECEIVEID" and id R1 it ends in = 'R1', or in = N'R1' for
  // a national character column.
  m.set_deletesql(head + " = " + GetValue(db::Str(id), type));
  return {std::move(m), Error()};
}

// One child table's rows under one parent row of the reception: the records,
// or the delete-only record when there are none.
Error addChildGroup(db::Database& db, basepb::ReceiveMsg& msg, const SynBaseTable& child, const char* fk,
                    const std::string& parentID) {
  auto [records, err] =
      generate(db, child.BaseTableName, child.KeyColName, child.KeyColType, childSelect(child), parentID);
  if (err) return err;
  basepb::TableSQLMsg g = group(child.BaseTableName, child.KeyColName, child.KeyColType);
  // The group and the delete text carry the constant's spelling of the column, while the select
  // and the type lookup use the registry's.
  g.set_fkcolname(fk);
  g.set_fkcolvalue(parentID);
  // Without rows no record would mention this parent, and the server would not learn that its rows
  // are gone. The group is therefore sent with the delete record alone.
  if (records.empty()) {
    auto [del, derr] = deleteOnly(db, child.BaseTableName, child.FKColName,
                                  "Delete From " + child.BaseTableName + " where " + fk, parentID);
    if (derr) return derr;
    *g.add_baseitems() = std::move(del);
  } else {
    addRecords(g, records);
  }
  *msg.add_tableitems() = std::move(g);
  return Error();
}

// One of the reception's own line tables (T_CONSUME, T_CONSUMEWORKER) with
// the child tables under each of its rows. `rowIDs` are the line ids read.
Error addLines(db::Database& db, basepb::ReceiveMsg& msg, const ChildTables& children, const std::string& receiveID,
               const std::string& table, const std::string& deleteTable, const std::vector<std::string>& rowIDs,
               const char* childFK) {
  basepb::TableSQLMsg g = group(table, "F_ID", "string");
  g.set_fkcolname(kReceiveFK);
  g.set_fkcolvalue(receiveID);
  // With no lines there are no line ids to look for children by, so the delete record is all that
  // is sent and the child tables are passed over.
  if (rowIDs.empty()) {
    auto [del, derr] =
        deleteOnly(db, table, kReceiveFK, "Delete From " + deleteTable + " where " + kReceiveFK, receiveID);
    if (derr) return derr;
    *g.add_baseitems() = std::move(del);
    *msg.add_tableitems() = std::move(g);
    return Error();
  }
  auto [records, err] =
      generate(db, table, "F_ID", "string", "select * from " + table + " where F_RECEIVEID = ?", receiveID);
  if (err) return err;
  // rowIDs came from an earlier query, so the lines may have gone since. An empty group is then
  // left out, while the child tables are still searched for the ids already read.
  if (!records.empty()) {
    addRecords(g, records);
    *msg.add_tableitems() = std::move(g);
  }
  // Each line gets its own group per matching child table: two lines and three such tables give
  // six groups, following the group of the lines themselves.
  for (const std::string& rowID : rowIDs) {
    for (const SynBaseTable& child : children) {
      if (!hangsUnder(child, childFK)) continue;
      if (Error cerr = addChildGroup(db, msg, child, childFK, rowID)) return cerr;
    }
  }
  return Error();
}

Result<basepb::ReceiveMsg> receiveMsg(db::Database& db, const ChildTables& children, const std::string& receiveID) {
  auto own = generate(db, "T_RECEIVE", "F_ID", "string", "select * from T_RECEIVE where F_ID = ?", receiveID);
  if (own.err) return {{}, own.err};
  // Ends with an empty message and no error, so a caller has to check for an empty id to notice a
  // missing reception.
  if (own.value.empty()) return {{}, Error()};
  // The row is read a second time because the generated record holds SQL, not the bill id as a
  // separate value.
  auto reception = SQLReceive(&db).GetByID(receiveID);
  if (reception.err) return {{}, reception.err};

  basepb::ReceiveMsg msg;
  msg.set_id(receiveID);
  msg.set_checkoutid(reception.value.CheckOutID);
  *msg.mutable_sqlmsg() = std::move(own.value.front());

  auto consumes = SQLConsume(&db).GetByReceiveID(receiveID);
  // From here on a failure returns the message as far as it was built, whereas the failures above
  // return an empty one. The error must be checked before the message is used.
  if (consumes.err) return {std::move(msg), consumes.err.Wrap(kMsgReadConsumes)};
  std::vector<std::string> lineIDs;
  for (const SQLConsume& c : consumes.value) lineIDs.push_back(c.ID);
  // The two table names differ only in letter case; the second is used solely in the text of the
  // delete record.
  if (Error e = addLines(db, msg, children, receiveID, "T_CONSUME", "T_Consume", lineIDs, kConsumeFK)) {
    return {std::move(msg), e};
  }

  auto workers = SQLConsumeWorker(&db).GetByReceiveID(receiveID);
  if (workers.err) return {std::move(msg), workers.err.Wrap(kMsgReadConsumeWorkers)};
  std::vector<std::string> workerIDs;
  for (const SQLConsumeWorker& w : workers.value) workerIDs.push_back(w.ID);
  if (Error e =
          addLines(db, msg, children, receiveID, "T_CONSUMEWORKER", "T_CONSUMEWORKER", workerIDs, kConsumeWorkerFK)) {
    return {std::move(msg), e};
  }

  // Tables that hang directly under the reception come last, after the consume lines, the worker
  // lines and the children of both.
  for (const SynBaseTable& child : children) {
    if (!hangsUnder(child, kReceiveFK)) continue;
    if (Error e = addChildGroup(db, msg, child, kReceiveFK, receiveID)) return {std::move(msg), e};
  }
  return {std::move(msg), Error()};
}

}  // namespace

Result<basepb::CheckOutMsg> GetCheckOutMsg(db::Database& db, const std::string& checkOutID) {
  auto [children, terr] = SynBaseTable(&db).GetTablesByType(kDocumentChildTable);
  if (terr) return {{}, terr};
  auto [own, gerr] =
      generate(db, "T_CHECKOUT", "F_ID", "string", "select * from T_CHECKOUT where F_ID = ?", checkOutID);
  if (gerr) return {{}, gerr};
  // This has to come before GetByID, which reports a missing bill as an error and would turn the
  // empty answer into a failure.
  if (own.empty()) return {{}, Error()};
  auto [bill, berr] = SQLCheckOut(&db).GetByID(checkOutID);
  if (berr) return {{}, berr};

  float money = 0;
  float credit = 0;
  // A bill without a member skips both sums and sends 0 for them.
  if (!bill.ClientID.empty()) {
    auto [paid, perr] = SQLCheckOutPayment(&db).GetClientPaySumByCheckOutID(checkOutID);
    if (perr) return {{}, perr};
    auto [owed, oerr] = SQLCredit(&db).GetCreditSumByCheckOutID(checkOutID);
    if (oerr) return {{}, oerr};
    money = paid;
    credit = owed;
  }

  basepb::CheckOutMsg msg;
  msg.set_id(checkOutID);
  msg.set_clientid(bill.ClientID);
  msg.set_money(money);
  msg.set_datetime(bill.DateTime);
  msg.set_integral(bill.Integral);
  msg.set_creditmoney(credit);
  *msg.mutable_sqlmsg() = std::move(own.front());

  for (const SynBaseTable& child : children) {
    if (!hangsUnder(child, kCheckOutFK)) continue;
    auto [records, err] =
        generate(db, child.BaseTableName, child.KeyColName, child.KeyColType, childSelect(child), checkOutID);
    if (err) return {std::move(msg), err};
    // Unlike under a reception, a child table without rows is simply left out here: no delete
    // record is made, and the group carries no foreign-key name or value.
    if (records.empty()) continue;
    basepb::TableSQLMsg g = group(child.BaseTableName, child.KeyColName, child.KeyColType);
    addRecords(g, records);
    *msg.add_tableitems() = std::move(g);
  }

  auto [receptions, rerr] = SQLReceive(&db).GetByCheckOutID(checkOutID);
  if (rerr) return {std::move(msg), rerr};
  for (const SQLReceive& r : receptions) {
    auto [rmsg, err] = receiveMsg(db, children, r.ID);
    // One failing reception ends the whole call. Its own partial message is dropped, but the
    // receptions added before it remain in the returned message.
    if (err) return {std::move(msg), err};
    *msg.add_receiveitems() = std::move(rmsg);
  }
  return {std::move(msg), Error()};
}

Result<basepb::ReceiveMsg> GetReceiveMsg(db::Database& db, const std::string& receiveID) {
  // Read here because a single reception has no bill message to take the list from; GetCheckOutMsg
  // reads it once and uses it for all its receptions.
  auto [children, err] = SynBaseTable(&db).GetTablesByType(kDocumentChildTable);
  if (err) return {{}, err};
  return receiveMsg(db, children, receiveID);
}

}  // namespace tenvo::model
