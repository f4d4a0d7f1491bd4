#include "model/apply_batch.h"

#include <algorithm>
#include <cctype>

#include "model/row_read.h"

namespace tenvo::model {

namespace {

// Every error ends the batch and rolls back its transaction; only the
// outcome select produces a result.
constexpr const char* kBatchHead = "SET XACT_ABORT ON\nSET NOCOUNT ON\n";
constexpr const char* kOutcomeVariable = "@tenvo_done";
// The pool hands connections out again as they are: the options go back to
// the driver's defaults.
constexpr const char* kResetOptions = "SET XACT_ABORT OFF; SET NOCOUNT OFF";

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A statement from the server on lines of its own, so that a trailing "--"
// comment in it ends with its line, and closed with ";".
void appendStatement(std::string& out, const std::string& statement) {
  out += statement;
  out += "\n;\n";
}

void appendNote(std::string& out, char outcome) {
  out += "SET ";
  out += kOutcomeVariable;
  out += " = ";
  out += kOutcomeVariable;
  out += " + '";
  out += outcome;
  out += "'\n";
}

bool validOutcome(char c) {
  return c == kOutcomeUpdated || c == kOutcomeInserted || c == kOutcomeDeleted || c == kOutcomeSkipped;
}

}  // namespace

bool Batchable(const basepb::BaseSqlMsg& record) {
  if (!record.deletesql().empty()) return true;
  return !blank(record.updatesql()) && !blank(record.insertsql());
}

std::string RecordBatch(const std::string& table, const std::vector<BatchRecord>& records) {
  std::string out = kBatchHead;
  out += "DECLARE ";
  out += kOutcomeVariable;
  out += " varchar(max) = ''\n";
  for (const BatchRecord& r : records) {
    const basepb::BaseSqlMsg& m = *r.record;
    // The key literal comes from the server too: the closing parenthesis
    // goes on the next line.
    out += "IF EXISTS (SELECT 1 FROM ";
    out += table;
    out += " WHERE ";
    out += m.keycolname();
    out += " = ";
    out += *r.key;
    out += "\n)\nBEGIN\n";
    const bool remove = !m.deletesql().empty();
    appendStatement(out, remove ? m.deletesql() : m.updatesql());
    appendNote(out, remove ? kOutcomeDeleted : kOutcomeUpdated);
    out += "END\nELSE\nBEGIN\n";
    if (remove) {
      appendNote(out, kOutcomeSkipped);
    } else {
      appendStatement(out, m.insertsql());
      appendNote(out, kOutcomeInserted);
    }
    out += "END\n";
  }
  out += "SELECT ";
  out += kOutcomeVariable;
  out += '\n';
  return out;
}

std::string RemovalBatch(const std::string& table, const std::string& keyColumn,
                         const std::vector<const std::string*>& keys) {
  std::string out = kBatchHead;
  const std::string head = "delete from " + table + " where " + keyColumn + " = ";
  for (const std::string* key : keys) appendStatement(out, head + *key);
  return out;
}

Result<std::string> RunBatch(db::Database& db, const std::string& batch, bool outcome, size_t expected) {
  auto [tx, err] = db.Begin();
  if (err) return {"", err};
  std::string done;
  Error failed;
  if (outcome) {
    auto [rows, qerr] = tx->Query(batch);
    failed = qerr;
    if (!failed) {
      if (rows->Next() && !rows->Current().empty()) {
        done = textOf(rows->Current()[0]);
      } else {
        failed = rows->Err() ? rows->Err() : Error::New("the batch gave no outcome");
      }
      while (!failed && rows->Next()) {
      }
      if (!failed && rows->Err()) failed = rows->Err();
    }
    if (!failed && (done.size() != expected || !std::all_of(done.begin(), done.end(), validOutcome))) {
      failed = Error::New("the batch's outcome \"" + done.substr(0, 64) + "\" does not fit its " +
                          std::to_string(expected) + " records");
    }
  } else {
    failed = tx->Exec(batch).err;
  }
  Error reset = tx->Exec(kResetOptions).err;
  if (failed || reset) {
    tx->Rollback();
    return {"", failed ? failed : reset};
  }
  if (Error c = tx->Commit()) return {"", c};
  return {std::move(done), Error()};
}

}  // namespace tenvo::model
