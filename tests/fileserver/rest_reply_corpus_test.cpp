// The REST reply fuzz target's corpus and the replies that once crashed the
// service, run through the same code as the fuzz target: every input is read
// to its end without a crash, and the deep ones are refused for their depth.
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fuzz/rest_reply_target.h"
#include "support/locations.h"
#include "util/json_decode.h"

namespace tenvo {
namespace {

using ::testing::HasSubstr;

std::string nested(size_t depth, const std::string& open, const std::string& close) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()));
  for (size_t i = 0; i < depth; ++i) out += open;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(RestReplyCorpus, EveryInputIsReadWithoutACrash) {
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::FuzzCorpusDir() / "rest_reply")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    fuzz::ReadRestReply(text.str());
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
}

TEST(RestReplyCorpus, NestingBeyondTheLimitIsRefusedWhereverItSits) {
  // 100,000 levels overflowed the stack of the thread that converted the
  // reply; now each form is refused at the parse, in the envelope or in the
  // batch text that data holds.
  const std::string deep = nested(100000, "[", "]");
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"bare list", deep},
      {"in data", "{\"code\":0,\"data\":" + deep + "}"},
      {"objects", nested(100000, "{\"a\":", "}")},
      {"just over the limit", "{\"code\":0,\"data\":" + nested(util::kMaxJsonDepth, "[", "]") + "}"},
  };
  for (const auto& c : cases) {
    util::RestEnvelope envelope = util::ParseRestEnvelope(c.body);
    ASSERT_TRUE(envelope.err) << c.what;
    EXPECT_EQ(envelope.failure, util::RestFailure::kParse) << c.what;
    EXPECT_THAT(envelope.err.Text(), HasSubstr("nested deeper than 64 levels")) << c.what;
    fuzz::ReadRestReply(c.body);
  }
  // At the limit the reply is read.
  util::RestEnvelope atLimit =
      util::ParseRestEnvelope("{\"code\":0,\"data\":" + nested(util::kMaxJsonDepth - 1, "[", "]") + "}");
  EXPECT_FALSE(atLimit.err) << atLimit.err.Text();

  // A batch given as JSON text is parsed with the same limit.
  auto [batch, err] = migrate::ParseDownloadSQL(nested(100000, "[", "]"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("nested deeper than"));
}

}  // namespace
}  // namespace tenvo
