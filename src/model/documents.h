// A bill or a reception as one wire message: the document's own row and all
// its child rows as insert and update statements (row-to-SQL, version 0),
// grouped per child table. Child tables are the registry rows of kind 4; the
// upper-cased foreign-key column F_FKColName decides where their rows hang:
//   F_CHECKOUTID       under the bill
//   F_RECEIVEID        under the reception
//   F_CONSUMEID        under each consumption line of the reception
//   F_CONSUMEWORKERID  under each consumption-worker row of the reception
// A reception's child set that has no rows travels as one delete-only record
// that deletes every row under that parent on the server; a bill's child
// tables never do.
#pragma once

#include <string>

#include "db/database.h"
#include "syn_base_table/syn_base_table.pb.h"
#include "util/error.h"

namespace tenvo::model {

namespace basepb = ::syn::base::table;

// The bill with its child-table rows and its receptions. A bill that is gone
// gives an empty message and no error. Beside an error the message is
// incomplete.
Result<basepb::CheckOutMsg> GetCheckOutMsg(db::Database& db, const std::string& checkOutID);

// The reception with its consumption lines, their workers and the child-table
// rows of each. A reception that is gone gives an empty message and no error.
// Beside an error the message is incomplete.
Result<basepb::ReceiveMsg> GetReceiveMsg(db::Database& db, const std::string& receiveID);

}  // namespace tenvo::model
