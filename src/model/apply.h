// Applying server rows: the records the sync server streams for one download
// table (BaseSqlMsg: an insert and an update statement, or a delete
// statement) run against the shop database, record by record in the order
// received: the delete when the record carries one and the row exists, else
// the update when the row exists, else the insert. When the server sent the
// whole table, local rows it did not send are deleted at the end; then the
// table's watermark moves to the version the records carry.
//
// The rules are those of one record at a time: a count query, then the
// statement, each committed on its own; the first failure stops everything
// with its text and leaves the watermark where it was. That way is kept as
// the reference and the fallback. The default way sends the records in
// chunks, each chunk one batch whose every record is checked on the server
// just before its statement (apply_batch.h); a chunk that fails in any way is
// rolled back and run again one record at a time, so that counts, summary,
// final table, stop point and error text are always those of the reference.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "db/database.h"
#include "syn_base_table/syn_base_table.pb.h"
#include "util/error.h"

namespace tenvo::model {

namespace basepb = ::syn::base::table;

struct ApplyOptions {
  // False: every record one at a time (the reference).
  bool batched = true;
  // A chunk ends at this many records, or once its statements pass this
  // many bytes of text (a single larger record still makes a chunk).
  size_t chunkRecords = 500;
  size_t chunkBytes = size_t{1} << 20;
};

// The records of one download in the order received, read from the first
// as often as the apply asks: a full download reads them twice (its keys,
// then its statements), so that no more than a chunk of them is in memory.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // How many records there are.
  virtual size_t Count() const = 0;
  // Back to the first record.
  virtual Error Rewind() = 0;
  // The next record into `record`; false once all were read.
  virtual Result<bool> Next(basepb::BaseSqlMsg& record) = 0;
};

// Applies the records of one table (taken with its key column, key type and
// version from the first record). `full`: the records are the whole table
// (its watermark was -1); every record must then be of that table, and
// local rows whose key literal no record carries are deleted, uncounted.
// Returns the summary "同步基础表[%s]成功，本地数据[%d], 新增[%d], 删除[%d]"
// (updates, inserts, deletes), empty when nothing was counted; or an empty
// summary and the error of the first failure, the statements before it left
// in place. A server delete for a row that is not there is skipped with a
// plain line on standard error. The records are read through once before
// any statement runs: a record that cannot be read then fails the apply
// with its error as the source gives it, nothing applied (a second reading
// that fails stops it like a statement's failure).
//
// Memory: a chunk of records, one 64-bit hash per key of a full download
// (NamedKeys) and the local keys that are to be deleted.
Result<std::string> UpdateInsertLocalDb(db::Database& db, RecordSource& records, bool full,
                                        const ApplyOptions& options = {});

// The same for records held in memory.
Result<std::string> UpdateInsertLocalDb(db::Database& db, const std::vector<basepb::BaseSqlMsg>& records, bool full,
                                        const ApplyOptions& options = {});

// The values of `column` in `table` (rows matching `filter` when it is not
// empty), in the order read, as key literals: for the type word "int" the
// value's text as it stands, for any other word the text in single quotes
// with quotes doubled; but a column whose type has a literal form of its
// own (text, binary, GUID, date and time) gets that form, as row-to-SQL
// writes it (GetValue). A value that cannot be read ends the reading with
// its error on standard error; an error gives no list.
Result<std::vector<std::string>> FindAllFieldValues(db::Database& db, const std::string& column,
                                                    const std::string& keyType, const std::string& table,
                                                    const std::string& filter);

}  // namespace tenvo::model
