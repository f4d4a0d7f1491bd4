// Bills (T_CHECKOUT) with their payments (T_CHECKOUTPAYMENT) and credit
// records (T_CREDIT): the upload state of a bill, F_ISCHECKED, which the bill
// upload moves from 0 or NULL to 6 (in the batch being sent) to 1 (confirmed
// by the server); the stored-value card sums a bill message carries; and the
// clean-up of old uploaded bills at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

struct SQLCheckOut {
  SQLCheckOut() = default;
  explicit SQLCheckOut(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;  // not a column

  std::string ID;        // F_ID, the bill id
  std::string ClientID;  // F_CLIENTID, the member; empty for none
  std::string DateTime;  // F_DATETIME read as text (RFC 3339 for a date-time column)
  float Integral = 0;    // F_INTEGRAL, points

  static constexpr const char* TableName = "T_CHECKOUT";

  // A missing bill is a not-found error.
  Result<SQLCheckOut> GetByID(const std::string& id) const;
  // The bills of the batch being sent (state 6), in the database's order.
  Result<std::vector<SQLCheckOut>> GetNeedSyncData() const;
  // Marks a new batch: at most 50 bills from state 0 or NULL to 6.
  Error SetSyncData() const;
  // The number of bills in state 6.
  Result<int64_t> GetNeedUploadCount() const;
  // The batch was confirmed: every bill in state 6 goes to 1.
  Error SetUploadEnd() const;
};

struct SQLCheckOutPayment {
  SQLCheckOutPayment() = default;
  explicit SQLCheckOutPayment(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;

  std::string ID;        // F_ID
  std::string ClientID;  // F_CLIENTID
  double Integral = 0;   // F_INTEGRAL

  static constexpr const char* TableName = "T_CHECKOUTPAYMENT";

  // What the bill took by stored-value card (F_Gathering of the payments of
  // type 储值卡); 0 when there are none, and with an error.
  Result<float> GetClientPaySumByCheckOutID(const std::string& checkOutID) const;
};

struct SQLCredit {
  SQLCredit() = default;
  explicit SQLCredit(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;

  std::string ID;          // F_ID
  std::string ClientID;    // F_CLIENTID
  double CreditMoney = 0;  // F_CREDITMONEY

  static constexpr const char* TableName = "T_CREDIT";

  // The bill's stored-value card credit (F_CREDITMONEY of type 储值卡); 0 when
  // there is none, and with an error.
  Result<float> GetCreditSumByCheckOutID(const std::string& checkOutID) const;
};

// Deletes the shop's uploaded bills older than the shop parameter
// "InputDeleteCheckOutDays" with their receptions and credit records. Bills
// not yet uploaded, bills a reception names as its prior bill, and the rows
// of other shops stay. Three statements without a transaction: a failure
// stops there and keeps what was deleted. A missing parameter returns the
// lookup's error and deletes nothing.
Error ClearLocalCheckOut(db::Database& db, const std::string& shopID);

}  // namespace tenvo::model
