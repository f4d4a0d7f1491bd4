// The TDS message fuzz target's corpus (fuzz/corpus/tds_message), run through
// the same code as the target: every client conversation is served by a
// session to its end without a crash or a hang.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/tds_message_target.h"
#include "support/locations.h"
#include "support/test_support.h"

namespace tenvo {
namespace {

TEST(TdsMessageCorpus, EveryConversationIsServedWithoutACrash) {
  const fuzz::ShopdbScratch scratch;
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::FuzzCorpusDir() / "tds_message")) {
    SCOPED_TRACE(entry.path().filename().string());
    fuzz::ServeTdsConversation(testing::ReadFile(entry.path().string()), scratch);
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
}  // namespace tenvo
