// Control of flow in a batch, as SQL Server reads it before running any of
// it: BEGIN ... END blocks (nested), IF ... [ELSE ...], WHILE with BREAK and
// CONTINUE, RETURN, and the statements the connection carries out itself
// (DECLARE, PRINT, RAISERROR, WAITFOR), BEGIN TRY ... END TRY BEGIN CATCH
// ... END CATCH and THROW. The parser turns a batch's grouped
// nodes into a tree of these; every other statement is a leaf that the
// translator turns into a plan. A misplaced ELSE or END, a block without END,
// BREAK outside a loop and RETURN with a value are syntax errors of the whole
// batch, and so is a WAITFOR whose time is a string that names no time
// (error 148).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "shopdb/sql_error.h"
#include "shopdb/translator.h"

namespace tenvo::shopdb {

struct FlowNode {
  enum class Kind {
    kStatement,  // nodes: the statement, for Translate
    kBlock,      // body: the statements between BEGIN and END
    kIf,         // nodes: the condition; body: the statement for true [, the one after ELSE]
    kWhile,      // nodes: the condition; body: the statement repeated
    kDeclare,    // nodes: the whole DECLARE statement
    kPrint,      // nodes: the expression
    kRaiserror,  // args: message, severity, state [, arguments]
    kWaitfor,    // nodes: the time, a string or a variable; untilTime: TIME, not DELAY
    kReturn,
    kBreak,
    kContinue,
    kTry,    // body: the TRY block, the CATCH block
    kThrow,  // args: number, message, state; none to raise the caught error again
  };
  Kind kind = Kind::kStatement;
  Nodes nodes;
  std::vector<Nodes> args;
  bool setError = false;  // RAISERROR ... WITH SETERROR
  bool untilTime = false;
  std::vector<FlowNode> body;
  const Node* at = nullptr;  // the first node, for messages

  // Kept by the connection between compiling the batch and running it.
  size_t visibleVariables = 0;  // variables declared before this point
  std::vector<Declaration> declarations;
  std::optional<Plan> plan;     // the statement's or the condition's plan
  uint64_t planGeneration = 0;  // the catalog generation it was made under
};

// Parses the top level of a batch (see GroupTokens).
SqlError ParseFlow(Nodes all, std::vector<FlowNode>* out);

// WAITFOR's time: "hh:mm[:ss[.fff]]" (one or two digits each, AM or PM
// allowed, milliseconds also after a colon), or a date and time on
// 1900-01-01, the day a time alone lies on. *nanos receives the time into
// the day; false when the text names no time of day (error 148).
bool ParseWaitforTime(std::string_view text, int64_t* nanos);
SqlError BadWaitforTime(std::string_view text, int severity);

}  // namespace tenvo::shopdb
