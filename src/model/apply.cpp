#include "model/apply.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "model/apply_batch.h"
#include "model/sqlgen.h"
#include "model/row_read.h"
#include "model/synbasetable.h"

namespace tenvo::model {

namespace {

constexpr const char* kMsgNoRecords = "没有需要操作的记录";
constexpr const char* kMsgReadKeys = "找出表%s中所有主键的值出错，主键：%s";
constexpr const char* kMsgOtherTable = "全局更新时中存在不一样的表名，表1： %s  表2: %s";
constexpr const char* kMsgDeleteFailed = "同步基础表时删除数据出错! 表名：%s  id: %s 错误： %s";
constexpr const char* kMsgUpdateFailed = "同步基础表时更新数据失败！ %s  错误: %s";
constexpr const char* kMsgSkipped = "本地不存在，服务器也已经删除,跳过! 表名：%s  id: %s";
constexpr const char* kMsgInsertFailed = "同步基础表时插入信息失败： %s 错误: %s";
constexpr const char* kMsgRemoveFailed = "同步基础表时删除已经不存在的本地数据出错! 表名：%s  id: %s 错误： %s";
constexpr const char* kMsgMoveWatermark = "更新T_Syn_BaseTable变更记录号时出错:";
constexpr const char* kSummary = "同步基础表[%s]成功，本地数据[%d], 新增[%d], 删除[%d]";

// Plain diagnostic lines go to standard error, not to the log.
void diagnostic(const std::string& line) {
  std::string text = line + '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A server record's key as it goes into T-SQL: as the server wrote it, but a
// "string" key that is not a quoted literal yet ('...' or N'...') is put in
// quotes. Quotes inside are doubled, so that it stays one literal and equals
// the local key literal of the same text.
std::string serverKey(const basepb::BaseSqlMsg& m) {
  const std::string& v = m.keyvalue();
  if (m.keycoltype() != "string") return v;
  if (!v.empty() && v.front() == '\'') return v;
  if (v.size() >= 2 && v[0] == 'N' && v[1] == '\'') return v;
  return QuotedText(v);
}

// The bytes a record adds to a batch, for sizing chunks.
size_t recordBytes(const basepb::BaseSqlMsg& m, const std::string& key) {
  return std::max(m.updatesql().size(), m.insertsql().size()) + m.deletesql().size() + 2 * key.size() + 64;
}

// One apply: the table, the counters, and the two ways of running records
// and removals.
class Applier {
 public:
  Applier(db::Database& db, const basepb::BaseSqlMsg& first, const ApplyOptions& options)
      : db_(db),
        table_(first.tablename()),
        keyColumn_(first.keycolname()),
        keyType_(first.keycoltype()),
        options_(options) {}

  // The first `end` records of the source, read from where it stands, a
  // chunk at a time: a chunk ends at its record or byte limit (a record that
  // would pass the byte limit starts the next one), so only one chunk of
  // records is held.
  Error Records(RecordSource& source, size_t end) {
    std::vector<basepb::BaseSqlMsg> chunk;
    std::vector<std::string> keys;
    basepb::BaseSqlMsg next;
    bool carried = false;  // `next` is the first record of the next chunk
    size_t read = 0;
    for (;;) {
      chunk.clear();
      keys.clear();
      size_t bytes = 0;
      bool batchable = true;
      while (chunk.size() < std::max<size_t>(options_.chunkRecords, 1)) {
        if (!carried) {
          if (read == end) break;
          auto [more, err] = source.Next(next);
          if (err) return err;
          if (!more) break;
          ++read;
        }
        std::string key = serverKey(next);
        const size_t size = recordBytes(next, key);
        if (!chunk.empty() && bytes + size > options_.chunkBytes) {
          carried = true;
          break;
        }
        carried = false;
        bytes += size;
        batchable = batchable && Batchable(next);
        chunk.push_back(std::move(next));
        keys.push_back(std::move(key));
      }
      if (chunk.empty()) return Error();
      if (options_.batched && batchable && batch(chunk, keys)) continue;
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (Error e = one(chunk[i], keys[i])) return e;
      }
    }
  }

  // Deletes the local rows of these key literals, uncounted.
  Error Removals(const std::vector<std::string>& keys) {
    size_t i = 0;
    while (i < keys.size()) {
      size_t j = i;
      size_t bytes = 0;
      while (j < keys.size() && j - i < options_.chunkRecords) {
        const size_t size = keys[j].size() + table_.size() + keyColumn_.size() + 32;
        if (j > i && bytes + size > options_.chunkBytes) break;
        bytes += size;
        ++j;
      }
      if (options_.batched) {
        std::vector<const std::string*> chunk;
        for (size_t k = i; k < j; ++k) chunk.push_back(&keys[k]);
        if (!RunRemovalChunk(db_, table_, keyColumn_, chunk)) {
          i = j;
          continue;
        }
      }
      for (; i < j; ++i) {
        if (Error e = removeOne(keys[i])) return e;
      }
    }
    return Error();
  }

  std::string Summary() const {
    if (updates_ == 0 && inserts_ == 0 && deletes_ == 0) return "";
    return fmt::sprintf(kSummary, table_, updates_, inserts_, deletes_);
  }

 private:
  // The reference: whether the row exists by a count query (a count that
  // fails counts as absent), then the one statement, on its own.
  Error one(const basepb::BaseSqlMsg& m, const std::string& key) {
    auto [count, cerr] = db::QueryAll(db_, "select count(*) from " + table_ + " where " + m.keycolname() + " = " + key);
    const bool exists =
        !cerr && !count.rows.empty() && !count.rows[0].empty() && intOf(count.rows[0][0]).value_or(0) > 0;
    if (exists) {
      if (!m.deletesql().empty()) {
        if (Error e = db_.Exec(m.deletesql()).err) {
          return e.Rewrite(fmt::sprintf(kMsgDeleteFailed, table_, m.keyvalue(), e.Text()));
        }
        ++deletes_;
        return Error();
      }
      if (Error e = db_.Exec(m.updatesql()).err) {
        return e.Rewrite(fmt::sprintf(kMsgUpdateFailed, m.updatesql(), e.Text()));
      }
      ++updates_;
      return Error();
    }
    if (!m.deletesql().empty()) {
      diagnostic(fmt::sprintf(kMsgSkipped, table_, m.keyvalue()));
      return Error();
    }
    if (Error e = db_.Exec(m.insertsql()).err) {
      return e.Rewrite(fmt::sprintf(kMsgInsertFailed, m.insertsql(), e.Text()));
    }
    ++inserts_;
    return Error();
  }

  Error removeOne(const std::string& key) {
    if (Error e = db_.Exec("delete from " + table_ + " where " + keyColumn_ + " = " + key).err) {
      return e.Rewrite(fmt::sprintf(kMsgRemoveFailed, table_, key, e.Text()));
    }
    return Error();
  }

  // The records as one batch; false when it failed and changed nothing.
  bool batch(const std::vector<basepb::BaseSqlMsg>& records, const std::vector<std::string>& keys) {
    std::vector<BatchRecord> chunk;
    chunk.reserve(records.size());
    for (size_t k = 0; k < records.size(); ++k) chunk.push_back({&records[k], &keys[k]});
    auto [done, err] = RunRecordChunk(db_, table_, keyType_, chunk);
    if (err) return false;
    for (size_t k = 0; k < done.size(); ++k) {
      switch (done[k]) {
        case kOutcomeUpdated: ++updates_; break;
        case kOutcomeInserted: ++inserts_; break;
        case kOutcomeDeleted: ++deletes_; break;
        default: diagnostic(fmt::sprintf(kMsgSkipped, table_, records[k].keyvalue()));
      }
    }
    return true;
  }

  db::Database& db_;
  const std::string table_;
  const std::string keyColumn_;
  const std::string keyType_;
  const ApplyOptions& options_;
  int64_t updates_ = 0;
  int64_t inserts_ = 0;
  int64_t deletes_ = 0;
};

// Reads the key literals of FindAllFieldValues one at a time into `each`,
// without keeping them.
template <class Each>
Error forEachFieldValue(db::Database& db, const std::string& column, const std::string& keyType,
                        const std::string& table, const std::string& filter, Each each) {
  std::string sql = "select " + column + " from " + table;
  if (!filter.empty()) sql += " where " + filter;
  auto [rows, err] = db.Query(sql);
  if (err) return err;
  const db::ColumnType type = rows->ColumnTypes().empty() ? db::ColumnType::kUnknown : rows->ColumnTypes().front();
  while (rows->Next()) {
    const db::Row& row = rows->Current();
    each(LocalKeyLiteral(row.empty() ? db::Value() : row[0], keyType, type));
  }
  if (Error e = rows->Err()) {
    diagnostic(e.Text());
    return e;
  }
  return Error();
}

// Records held in memory as a source.
class VectorSource : public RecordSource {
 public:
  explicit VectorSource(const std::vector<basepb::BaseSqlMsg>& records) : records_(records) {}
  size_t Count() const override { return records_.size(); }
  Error Rewind() override {
    next_ = 0;
    return Error();
  }
  Result<bool> Next(basepb::BaseSqlMsg& record) override {
    if (next_ == records_.size()) return {false, Error()};
    record = records_[next_++];
    return {true, Error()};
  }

 private:
  const std::vector<basepb::BaseSqlMsg>& records_;
  size_t next_ = 0;
};

}  // namespace

Result<std::vector<std::string>> FindAllFieldValues(db::Database& db, const std::string& column,
                                                    const std::string& keyType, const std::string& table,
                                                    const std::string& filter) {
  std::vector<std::string> out;
  Error err = forEachFieldValue(db, column, keyType, table, filter,
                                [&out](std::string key) { out.push_back(std::move(key)); });
  if (err) return {{}, err};
  return {std::move(out), Error()};
}

Result<std::string> UpdateInsertLocalDb(db::Database& db, RecordSource& records, bool full,
                                        const ApplyOptions& options) {
  if (records.Count() == 0) return {"", Error::New(kMsgNoRecords)};
  if (Error e = records.Rewind()) return {"", e};

  // A first reading of the records, before any statement runs: a record
  // that cannot be read stops the apply with nothing applied. In a full
  // download it finds where a record of another table stops it (the records
  // before it run, then that one stops it) and which keys the records name;
  // then the local keys are read, and those no record names are kept for the
  // end. A local key is named when a record's key names the same row for the
  // shop database ('A1' and a1 under its case-insensitive collation, 'x' and
  // N'x', 1001 and N'1001', 007 and '7'): exact text would delete the row a
  // record has just written. The deletions keep the order the local keys
  // were read in.
  basepb::BaseSqlMsg first;
  size_t end = records.Count();
  Error stop;
  NamedKeys named;
  if (full) named.Reserve(records.Count());
  basepb::BaseSqlMsg m;
  for (size_t i = 0;; ++i) {
    basepb::BaseSqlMsg& r = i == 0 ? first : m;
    auto [more, err] = records.Next(r);
    if (err) return {"", err};
    if (!more) {
      if (i == 0) return {"", Error::New(kMsgNoRecords)};
      break;
    }
    if (!full || stop) continue;
    if (r.tablename() != first.tablename()) {
      end = i;
      stop = Error::New(fmt::sprintf(kMsgOtherTable, first.tablename(), r.tablename()));
      continue;
    }
    named.Add(serverKey(r));
  }
  if (Error e = records.Rewind()) return {"", e};
  const std::string& table = first.tablename();
  std::vector<std::string> gone;
  if (full) {
    named.Seal();
    Error err = forEachFieldValue(db, first.keycolname(), first.keycoltype(), table, "", [&](std::string key) {
      if (!named.Names(key)) gone.push_back(std::move(key));
    });
    if (err) return {"", Error::New(fmt::sprintf(kMsgReadKeys, table, first.keycolname()))};
  }

  Applier apply(db, first, options);
  if (Error e = apply.Records(records, end)) return {"", e};
  if (stop) return {"", stop};
  if (full) {
    if (Error e = apply.Removals(gone)) return {"", e};
  }

  if (Error e = SynBaseTable(&db).SetMaxVersion(table, first.maxverion())) {
    return {"", e.Wrap(kMsgMoveWatermark)};
  }
  return {apply.Summary(), Error()};
}

Result<std::string> UpdateInsertLocalDb(db::Database& db, const std::vector<basepb::BaseSqlMsg>& records, bool full,
                                        const ApplyOptions& options) {
  VectorSource source(records);
  return UpdateInsertLocalDb(db, source, full, options);
}

}  // namespace tenvo::model
