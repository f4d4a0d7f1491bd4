// Failing batches through shopdb-server: what stops a batch before it runs
// and what ends only a statement, with the line each ERROR token carries;
// the same through parameterized requests (RPC); and a login naming a
// database the server does not have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/odbc_database.h"
#include "support/batch_error_cases.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"
#include "tds/raw_tds_client.h"

namespace tenvo {
namespace {

using tds_testing::RawTdsClient;
using tds_testing::Token;
using tds_testing::Tokens;

constexpr uint8_t kError = 0xAA, kRow = 0xD1;
// The bit in a DONE token's status that marks an error; the logins below expect it to be clear.
constexpr uint16_t kDoneError = 0x02;

// An ERROR token's fields.
struct Message {
  int number = 0;
  int severity = 0;
  std::string text;  // ASCII
  int line = 0;
};

// Walks the token body in wire order: number (4 bytes), state, severity at offset 5, then the text
// with a two-byte length, the server and procedure names with one-byte lengths, and the line.
// Reads go through at(), so a body cut short throws.
Message ReadMessage(const Token& t) {
  const std::string& b = t.body;
  auto u8 = [&](size_t at) { return static_cast<uint8_t>(b.at(at)); };
  Message m;
  m.number = t.number;
  m.severity = u8(5);
  size_t at = 6;
  size_t chars = u8(at) | u8(at + 1) << 8;
  at += 2;
  // Lengths count UTF-16 units of two bytes each. Only the low byte of each is kept, which is
  // enough for ASCII text.
  for (size_t k = 0; k < chars; ++k) m.text += static_cast<char>(u8(at + 2 * k));
  at += 2 * chars;
  // Skips the length byte and the name: a name of 4 characters takes 1 + 8 = 9 bytes.
  at += 1 + 2 * size_t{u8(at)};  // server
  at += 1 + 2 * size_t{u8(at)};  // procedure
  uint32_t line = 0;
  // The line is little-endian, so the highest byte is taken first: 02 00 00 00 gives 2.
  for (int k = 3; k >= 0; --k) line = line << 8 | u8(at + static_cast<size_t>(k));
  m.line = static_cast<int>(line);
  return m;
}

std::vector<Message> Errors(const std::vector<Token>& tokens) {
  std::vector<Message> out;
  for (const Token& t : tokens) {
    if (t.type == kError) out.push_back(ReadMessage(t));
  }
  return out;
}

class TdsBatchErrorTest : public ::testing::Test {
 protected:
  // Runs before each test, so each starts with a server of its own and a table holding just the
  // first row.
  void SetUp() override {
    server_ = std::make_unique<testing::ShopDbServer>(dir_.path() / "shop.db", "sa", "Batch-pw1");
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    for (const char* sql : {testing::kBatchErrorTable, testing::kBatchErrorRow}) {
      ASSERT_TRUE(Errors(Run(sql)).empty()) << sql;
    }
  }

  // The reply's tokens to a batch, on a connection of its own.
  std::vector<Token> Run(std::string_view sql) {
    // A new connection for each batch keeps session state, such as an open transaction, from
    // reaching the next one.
    RawTdsClient client(server_->port());
    EXPECT_EQ(client.Login("sa", "Batch-pw1").lastDoneStatus() & kDoneError, 0);
    client.Send(0x01, RawTdsClient::SqlBatch(sql));
    return Tokens(client.ReadReply().data);
  }

  // The table's ids in order, joined by ";", as in "1;2;8134"; "" for an empty table. The tests
  // use it to see which statements took effect.
  std::string Ids() {
    std::string out;
    for (const Token& t : Run("SELECT F_ID FROM T_E ORDER BY F_ID")) {
      if (t.type == kRow) out += (out.empty() ? "" : ";") + t.row.at(0);
    }
    return out;
  }

  // Declared before server_ and so destroyed after it: the folder holds the server's shop.db and
  // must outlast it.
  testing::ScratchDir dir_;
  std::unique_ptr<testing::ShopDbServer> server_;
};

TEST_F(TdsBatchErrorTest, ErrorsCarryTheLineOfTheirStatement) {
  for (const testing::BatchErrorCase& c : testing::BatchErrorCases()) {
    SCOPED_TRACE(c.batch);
    std::vector<Message> errors = Errors(Run(c.batch));
    std::vector<int> numbers;
    for (const Message& m : errors) numbers.push_back(m.number);
    EXPECT_EQ(numbers, c.errors);
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].text, c.message);
      EXPECT_EQ(errors[0].line, c.line);
      // Severity follows from the number: 15 for 102, 105 and 137, which stop a batch before it
      // runs, 14 for the duplicate key 2627, and 16 for the rest.
      EXPECT_EQ(errors[0].severity, c.errors[0] == 102 || c.errors[0] == 105 || c.errors[0] == 137 ? 15
                                    : c.errors[0] == 2627                                          ? 14
                                                                                                   : 16);
    }
    EXPECT_EQ(Ids(), c.ids);
    // The cases share one table, so the rows are put back after each. A failure here stops the
    // test, as later cases would start from wrong rows.
    ASSERT_TRUE(Errors(Run(testing::kBatchErrorCleanUp)).empty());
  }
}

// sp_executesql's statement compiles whole too, and divide by zero ends
// only its statement; so through the service's driver with bound values.
TEST_F(TdsBatchErrorTest, ParameterizedBatchesFollowTheSameRules) {
  auto executeSql = [&](std::string_view sql) {
    tds_testing::Bytes rpc;
    // The lengths include themselves: the one header takes 4 + 2 + 8 + 4 = 18 bytes, and with the
    // leading total that makes 22.
    rpc.u32(22).u32(18).u16(2).u64(0).u32(1);  // ALL_HEADERS: transaction descriptor
    rpc.u16(0xFFFF).u16(10).u16(0);            // sp_executesql
    for (std::string_view text : {sql, std::string_view("@v int")}) {
      // An unnamed nvarchar parameter. The collation is given with its length of 5 because it ends
      // in zero bytes, where a C string would stop.
      rpc.u8(0).u8(0).u8(0xE7).u16(8000).raw(std::string("\x09\x04\xD0\x00\x00", 5));
      // The length is in bytes, so "@v int" with its 6 characters is sent as 12.
      rpc.u16(static_cast<uint16_t>(2 * text.size())).ucs2(text);
    }
    // The value for @v: a nullable integer type of size 4, with 4 bytes present, holding 2.
    rpc.u8(2).ucs2("@v").u8(0).u8(0x26).u8(4).u8(4).u32(2);
    RawTdsClient client(server_->port());
    EXPECT_EQ(client.Login("sa", "Batch-pw1").lastDoneStatus() & kDoneError, 0);
    client.Send(0x03, rpc.str());
    return Errors(Tokens(client.ReadReply().data));
  };
  std::vector<Message> errors = executeSql("INSERT INTO T_E VALUES (@v)\nSELECT F_ID FROM T_E WHERE");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].number, 102);
  EXPECT_EQ(errors[0].line, 2);
  EXPECT_EQ(Ids(), "1");
  errors = executeSql("INSERT INTO T_E VALUES (@v)\nUPDATE T_E SET F_ID = 1 / 0\nINSERT INTO T_E VALUES (@@ERROR)");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].number, 8134);
  EXPECT_EQ(errors[0].line, 2);
  // The INSERT before the failing UPDATE stays, and the one after it still runs and stores the
  // error number that @@ERROR holds, 8134.
  EXPECT_EQ(Ids(), "1;2;8134");
  ASSERT_TRUE(Errors(Run(testing::kBatchErrorCleanUp)).empty());

  auto [db, err] = db::OdbcDatabase::Open(server_->ConnectionString());
  ASSERT_FALSE(err) << err.Text();
  auto [n, serr] = db->Exec("INSERT INTO T_E VALUES (?)\nSELECT F_ID FROM T_E WHERE", {db::Int(2)});
  EXPECT_THAT(serr.Text(), ::testing::HasSubstr("native error 102"));
  EXPECT_EQ(Ids(), "1");
  auto [m, zerr] = db->Exec("INSERT INTO T_E VALUES (?)\nUPDATE T_E SET F_ID = 1 / 0\nINSERT INTO T_E VALUES (@@ERROR)",
                            {db::Int(2)});
  EXPECT_THAT(zerr.Text(), ::testing::HasSubstr("native error 8134"));
  EXPECT_EQ(Ids(), "1;2;8134");
}

TEST_F(TdsBatchErrorTest, ALoginNamingAnotherDatabaseIsRefused) {
  EXPECT_EQ(server_->database(), "KOVASDBLocal");
  struct Case {
    std::string database;
    std::vector<int> errors;
  };
  // No name and the right name in either case are accepted; an unknown name gives two errors, 4060
  // and then 18456, in that order.
  const Case cases[] = {{"", {}}, {"KOVASDBLocal", {}}, {"kovasdblocal", {}}, {"master2", {4060, 18456}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    RawTdsClient client(server_->port());
    std::vector<Message> errors = Errors(Tokens(client.Login("sa", "Batch-pw1", 4096, 0x74000004, c.database).data));
    std::vector<int> numbers;
    for (const Message& m : errors) numbers.push_back(m.number);
    EXPECT_EQ(numbers, c.errors);
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].text,
                "Cannot open database \"" + c.database + "\" requested by the login. The login failed.");
      EXPECT_EQ(errors[0].severity, 11);
      EXPECT_EQ(errors[1].text, "Login failed for user 'sa'.");
      EXPECT_EQ(errors[1].severity, 14);
    }
  }
  // The service's driver, naming a database the server does not have.
  auto [db, err] = db::OdbcDatabase::Open(server_->ConnectionString("SomeOtherShop"), db::OdbcOptions{{}, 5});
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("4060"));
}

}  // namespace
}  // namespace tenvo
