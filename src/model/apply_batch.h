// The batched way of applying server rows (apply.h): a chunk of records
// becomes one T-SQL batch that, record by record and in order, checks on the
// server whether the row exists and runs the statement the reference would
// run, noting one letter per record; or a chunk of local keys becomes one
// batch of deletes. The batch runs in one transaction with XACT_ABORT ON, so
// any error ends it and undoes the whole chunk, which the caller then runs
// again one record at a time.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "syn_base_table/syn_base_table.pb.h"
#include "util/error.h"

namespace tenvo::model {

namespace basepb = ::syn::base::table;

// What the batch did with one record, in its outcome text.
enum BatchOutcome : char {
  kOutcomeUpdated = 'U',
  kOutcomeInserted = 'I',
  kOutcomeDeleted = 'D',
  kOutcomeSkipped = 'S',  // a delete for a row that is not there
};

// One record of a chunk: the record and its key literal.
struct BatchRecord {
  const basepb::BaseSqlMsg* record;
  const std::string* key;
};

// Whether the batch can stand for the reference with this record: it needs
// the statements the record may run (a delete, or both an update and an
// insert).
bool Batchable(const basepb::BaseSqlMsg& record);

// The batch of a chunk of records of `table`; it ends with a select of the
// outcome text, one BatchOutcome per record.
std::string RecordBatch(const std::string& table, const std::vector<BatchRecord>& records);

// The batch that deletes the rows of these key literals.
std::string RemovalBatch(const std::string& table, const std::string& keyColumn,
                         const std::vector<const std::string*>& keys);

// Runs a batch in one transaction of its own and commits it. With `outcome`
// the batch's select gives the outcome text, which must hold `expected`
// valid letters. Any error, or an outcome that is not as expected, rolls the
// transaction back and comes back as the error. The connection's session
// options are put back (XACT_ABORT and NOCOUNT off) before it returns to
// the pool, whatever happened.
Result<std::string> RunBatch(db::Database& db, const std::string& batch, bool outcome, size_t expected);

}  // namespace tenvo::model
