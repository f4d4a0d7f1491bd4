// Receptions (T_RECEIVE) with their consumption lines (T_CONSUME) and the
// workers of each line (T_CONSUMEWORKER). A reception is open while its
// F_CHECKOUTID is empty; once settled it travels inside its bill.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

struct SQLReceive {
  SQLReceive() = default;
  explicit SQLReceive(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;  // not a column

  std::string ID;          // F_ID, the reception id
  std::string CheckOutID;  // F_CHECKOUTID, the bill it was settled in; empty while open

  static constexpr const char* TableName = "T_RECEIVE";

  // A missing reception is a not-found error.
  Result<SQLReceive> GetByID(const std::string& id) const;
  // The receptions settled in the bill, in the database's order.
  Result<std::vector<SQLReceive>> GetByCheckOutID(const std::string& checkOutID) const;
  // Deletes the receptions the sync server names: ids is the inside of an IN
  // list of SQL literals (see literal_list.h). Each value is bound as text,
  // integers as their digits: F_ID is text, and a number beside it would
  // have SQL Server convert every id to a number. Text that is not such a
  // list is refused with an error and nothing is deleted.
  Error DeleteByIDs(const std::string& ids) const;
};

struct SQLConsume {
  SQLConsume() = default;
  explicit SQLConsume(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;

  std::string ID;         // F_ID, the consumption line id
  std::string ReceiveID;  // F_RECEIVEID

  static constexpr const char* TableName = "T_CONSUME";

  // The reception's consumption lines, in the database's order.
  Result<std::vector<SQLConsume>> GetByReceiveID(const std::string& receiveID) const;
};

struct SQLConsumeWorker {
  SQLConsumeWorker() = default;
  explicit SQLConsumeWorker(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;

  std::string ID;         // F_ID
  std::string ConsumeID;  // F_CONSUMEID
  std::string ReceiveID;  // F_RECEIVEID

  static constexpr const char* TableName = "T_CONSUMEWORKER";

  // The worker rows of the reception's lines, in the database's order.
  Result<std::vector<SQLConsumeWorker>> GetByReceiveID(const std::string& receiveID) const;
};

}  // namespace tenvo::model
