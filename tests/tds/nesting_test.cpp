// Batches nested too deeply, through shopdb-server: the client gets error
// 191, the server stays up, and this and other connections go on being
// served. A 3,000-level batch once overflowed the server's stack and ended
// every connection with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shopdb/shopdb.h"
#include "support/nesting_cases.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"
#include "tds/raw_tds_client.h"

namespace tenvo {
namespace {

using tds_testing::RawTdsClient;
using tds_testing::TokenReader;
using testing::ScratchDir;
using testing::ShopDbServer;

constexpr uint8_t kSqlBatch = 0x01;

TEST(NestingThroughServer, DeepBatchesAreRefusedAndTheServerServesOn) {
  ScratchDir dir;
  const auto file = dir.path() / "shop.db";
  {
    auto [shop, err] = shopdb::ShopDatabase::Open(file.string());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(shop->RunScript("CREATE TABLE T (F_ID int NOT NULL PRIMARY KEY)\nINSERT INTO T VALUES (1)"));
  }
  ShopDbServer server(file, "sa", "pw");
  ASSERT_TRUE(server.ready()) << server.process().Stderr();

  // A second client, logged in before the deep batches and used after them.
  RawTdsClient other(server.port());
  ASSERT_EQ(other.Login("sa", "pw").lastDoneStatus() & 0x02, 0);

  RawTdsClient client(server.port());
  ASSERT_EQ(client.Login("sa", "pw").lastDoneStatus() & 0x02, 0);
  for (const auto& c : testing::NestingCases()) {
    if (!c.throughServer) continue;
    client.Send(kSqlBatch, RawTdsClient::SqlBatch(c.batch));
    auto tokens = TokenReader(client.ReadReply().data).Read();
    if (c.value.empty()) {
      EXPECT_EQ(tokens.errors, std::vector<int32_t>{191}) << c.what;
    } else {
      EXPECT_TRUE(tokens.errors.empty()) << c.what << ": error " << (tokens.errors.empty() ? 0 : tokens.errors[0]);
      ASSERT_FALSE(tokens.rows.empty()) << c.what;
      EXPECT_EQ(tokens.rows.back()[0].value_or("NULL"), c.value) << c.what;
    }
  }
  ASSERT_TRUE(server.process().Running()) << server.process().Stderr();
  other.Send(kSqlBatch, RawTdsClient::SqlBatch("SELECT F_ID FROM T"));
  auto rows = TokenReader(other.ReadReply().data).Read().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].value_or("NULL"), "1");
}

}  // namespace
}  // namespace tenvo
