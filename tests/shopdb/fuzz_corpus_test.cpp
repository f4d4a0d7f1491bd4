// The T-SQL fuzz target's corpus (fuzz/corpus/tsql), run through the same
// code as the target: every batch is lexed, grouped, split and run on a
// fresh copy of the target's database without a crash or a hang.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/tsql_target.h"
#include "support/locations.h"
#include "support/test_support.h"

namespace tenvo {
namespace {

TEST(TsqlCorpus, EveryBatchRunsWithoutACrash) {
  const fuzz::ShopdbScratch scratch;
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::FuzzCorpusDir() / "tsql")) {
    SCOPED_TRACE(entry.path().filename().string());
    fuzz::RunTsql(testing::ReadFile(entry.path().string()), scratch);
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
}  // namespace tenvo
