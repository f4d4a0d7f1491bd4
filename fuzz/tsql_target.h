// What the SQL Server emulator does with a client's T-SQL batch, all of it:
// lexing, grouping by parentheses, splitting into statements and control of
// flow, then the batch run on a connection (which translates every statement
// and runs them). Shared by the fuzz target and the test that runs its
// corpus, so that both exercise the same.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz/shopdb_scratch.h"
#include "shopdb/control_flow.h"
#include "shopdb/lexer.h"
#include "shopdb/shopdb.h"
#include "shopdb/translator.h"

namespace tenvo::fuzz {

// A batch runs for at most this long: a loop that never ends or a long
// query is cancelled then, and WAITFOR does not wait at all.
inline constexpr std::chrono::milliseconds kTsqlBatchTime{200};

inline void RunTsql(std::string_view batch, const ShopdbScratch& scratch) {
  shopdb::Lexed lexed = shopdb::Lex(batch);
  if (!lexed.error) {
    std::vector<shopdb::Node> tree;
    if (!shopdb::GroupTokens(lexed.tokens, &tree)) {
      (void)shopdb::RenderTsql(tree);
      for (size_t at = 0; at < tree.size();) {
        size_t end = shopdb::StatementEnd(tree, at);
        at = end > at ? end : at + 1;
      }
      std::vector<shopdb::FlowNode> flow;
      (void)shopdb::ParseFlow(tree, &flow);
    }
  }
  auto [conn, err] = shopdb::Connection::Open(scratch.Fresh());
  if (err) abort();
  const auto deadline = std::chrono::steady_clock::now() + kTsqlBatchTime;
  bool waited = false;
  conn->SetClientWait([&](std::chrono::milliseconds) { waited = true; });
  conn->SetCancelCheck([&] { return waited || std::chrono::steady_clock::now() > deadline; });
  // The markers get values, so that a batch with ? gets past the count.
  db::Params params;
  for (int k = 0; k < lexed.paramCount && k < 64; ++k) params.push_back(db::Int(k));
  (void)conn->Execute(batch, params);
}

}  // namespace tenvo::fuzz
