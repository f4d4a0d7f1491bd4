// The batched way of applying server rows (apply.h). A chunk of records runs
// in one transaction: one query reads which of the chunk's keys exist, which
// tells, record by record and in order, the statement the reference would
// run (a key the chunk inserts exists for the records after it, one it
// deletes does not). The batch then holds, per record, a guard that checks
// on the server, just before the statement, that the row's existence is as
// assumed, and the statement; a guard that finds otherwise ends the batch
// early. Only a batch that reaches its end is committed, so every outcome is
// the one the reference would have had; anything else (an error, an early
// end) rolls the whole chunk back, and the caller runs it again one record
// at a time. Local keys a full apply deletes go in chunks the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "syn_base_table/syn_base_table.pb.h"
#include "util/error.h"

namespace tenvo::model {

namespace basepb = ::syn::base::table;

// What the reference does with one record.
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

// Whether a batch can stand for the reference with this record: it needs
// the statements the record may run (a delete, or both an update and an
// insert).
bool Batchable(const basepb::BaseSqlMsg& record);

// Runs a chunk of records of `table` (keys compared as `keyType` says) and
// commits it; returns one BatchOutcome per record. An error means nothing
// of the chunk was kept. The connection's session options are put back
// (XACT_ABORT and NOCOUNT off) before it returns to the pool, whatever
// happened; a connection where that fails is closed instead.
Result<std::string> RunRecordChunk(db::Database& db, const std::string& table, const std::string& keyType,
                                   const std::vector<BatchRecord>& chunk);

// Deletes the rows of these key literals in one batch and commits it; an
// error means none was deleted.
Error RunRemovalChunk(db::Database& db, const std::string& table, const std::string& keyColumn,
                      const std::vector<const std::string*>& keys);

// Key literals as the shop database compares them, whatever form each side
// wrote (a server may send 1001, '1001' or N'1001' for the same key; the
// local literal follows the column's type). The text a literal denotes:
// quotes and an N prefix taken off, doubled quotes undone, trailing blanks
// dropped and Latin letters in lower case (the shop's collation is
// case-insensitive and ignores trailing blanks); a bare literal as it stands.
std::string KeyText(std::string_view literal);

// Which local keys the records of a full download name. Besides equal texts,
// a bare number (an int column's key, or a server's unquoted digits) meets
// the other side as a number, as SQL Server converts text compared with a
// number: 007 names the rows '7' and '007', and a local int key 7 is named
// by '007'.
//
// A full download may carry a million keys: each is kept as one 64-bit hash
// of the form it is compared in (two for a quoted number not written in its
// plainest digits), 8 bytes a key, in one sorted vector. Two different texts
// with the same hash can only make a local key look named, which keeps its
// row; a row whose key the server sent is never deleted for a collision.
class NamedKeys {
 public:
  // Room for this many server keys (one hash each, the usual case).
  void Reserve(size_t keys);
  void Add(std::string_view serverKey);
  // After the last Add and before the first Names.
  void Seal();
  bool Names(std::string_view localKey) const;

 private:
  bool has(uint64_t hash) const;
  std::vector<uint64_t> hashes_;
};

// The literal a key value of a column of `type` has in a record (apply.h,
// FindAllFieldValues).
std::string LocalKeyLiteral(const db::Value& v, const std::string& keyType, db::ColumnType type);

}  // namespace tenvo::model
