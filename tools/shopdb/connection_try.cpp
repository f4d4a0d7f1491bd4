// TRY ... CATCH and THROW as SQL Server runs them. A run-time error of
// severity 11 to 19 inside a TRY block is not sent to the client: the rest
// of the TRY block is skipped and its CATCH block runs, where ERROR_NUMBER(),
// ERROR_MESSAGE(), ERROR_SEVERITY(), ERROR_STATE() and ERROR_LINE() tell the
// error. Compile errors (and the emulator's refusals) are not caught: they
// end the batch as they do outside TRY.
#include <climits>

#include "shopdb/connection.h"

namespace tenvo::shopdb {

bool Connection::catchError(const SqlError& e, bool raised) {
  if (tryDepth_ == 0 || cancelled_ || e.severity <= 10 || e.severity >= 20 || (!raised && IsCompileError(e))) {
    return false;
  }
  caught_ = CaughtError{e, statementLine_};
  state_.rowCount = 0;
  state_.lastError = e.number;
  return true;
}

Connection::Flow Connection::runTry(FlowNode& node, BatchRun& br) {
  ++tryDepth_;
  caught_.reset();
  Flow f = runNode(node.body[0], br);
  --tryDepth_;
  if (!caught_) return f;
  state_.caught.push_back(std::move(*caught_));
  caught_.reset();
  Flow handled = runNode(node.body[1], br);
  state_.caught.pop_back();
  return handled;
}

// THROW number, message, state raises an error of severity 16; THROW alone,
// in a CATCH block, raises the caught error again as it was. Either ends
// the batch unless a TRY block catches it.
Connection::Flow Connection::throwError(FlowNode& node, BatchRun& br) {
  SqlError e;
  if (node.args.empty()) {
    if (state_.caught.empty()) {
      e = SqlError::Make(10704, "To rethrow an error, a THROW statement must be used inside a CATCH block.", 15);
    } else {
      e = state_.caught.back().error;
    }
  } else {
    std::vector<db::Value> values;
    for (Nodes arg : node.args) {
      db::Value v;
      if (SqlError ev = evaluate(arg, br, &v)) {
        statementFailed(ev, &br.out);
        return Flow::kStop;
      }
      values.push_back(std::move(v));
    }
    const int64_t* number = std::get_if<int64_t>(&values[0]);
    const int64_t* state = std::get_if<int64_t>(&values[2]);
    if (!number || *number < 50000 || *number > INT_MAX) {
      e = SqlError::Make(35100, "Error number " + (number ? std::to_string(*number) : db::AsText(values[0])) +
                                    " in the THROW statement is outside the valid range. Specify an error number "
                                    "in the valid range of 50000 to 2147483647.");
    } else if (!state || *state < 0 || *state > 255) {
      e = SqlError::Make(35101, "State " + (state ? std::to_string(*state) : db::AsText(values[2])) +
                                    " in the THROW statement is outside the valid range. Specify a state in the "
                                    "valid range of 0 to 255.");
    } else {
      e = SqlError{static_cast<int>(*number), 16, static_cast<int>(*state),
                   db::IsNull(values[1]) ? std::string() : db::AsText(values[1])};
    }
  }
  if (!catchError(e, true)) statementFailed(e, &br.out);
  return Flow::kStop;
}

}  // namespace tenvo::shopdb
