// Text compared and counted through the endpoint as clients reach it: the
// collation and UTF-16 case tables over ODBC (FreeTDS), and parameters a
// client types varchar or nvarchar itself (sp_executesql from a raw client).
#include <gtest/gtest.h>

#include "db/odbc_database.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"
#include "support/text_cases.h"
#include "tds/raw_tds_client.h"

namespace tenvo {
namespace {

using tds_testing::Bytes;
using tds_testing::RawTdsClient;
using tds_testing::Reply;
using testing::Holds;
using testing::ScratchDir;
using testing::ShopDbServer;
using testing::TextCase;

// UTF-8 as UTF-16LE bytes.
std::string Utf16(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    // The lead byte alone decides how many bytes are read, so the input has to be well-formed
    // UTF-8.
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte, and each following byte adds six. 中 is E4
    // B8 AD: 0x4, then 0x138, then 0x4E2D.
    uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    auto unit = [&](uint32_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    // Code points above the 16-bit range become a surrogate pair. 😀 is U+1F600: 0xF600 remains
    // after the subtraction, giving D83D and DE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

class TextEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ShopDbServer>(dir_.path() / "shop.db", "sa", "text-pw");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db_ without
    // checking it.
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    auto [odbc, err] = db::OdbcDatabase::Open(server_->ConnectionString());
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(odbc);
  }

  void RunCases(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
      auto [t, err] = db::QueryAll(*db_, "SELECT " + c.expr);
      // An error or a wrong row count ends the whole run of cases, while a wrong value is reported
      // and the next case follows.
      ASSERT_FALSE(err) << c.expr << "\n" << err.Text();
      ASSERT_EQ(t.rows.size(), 1u) << c.expr;
      EXPECT_EQ(t.rows[0].at(0), c.want) << c.expr;
    }
  }

  // Members are destroyed in reverse order: the connection goes first, then the server, then the
  // directory holding its file.
  ScratchDir dir_;
  std::unique_ptr<ShopDbServer> server_;
  std::unique_ptr<db::OdbcDatabase> db_;
};

TEST_F(TextEndpointTest, LiteralsAndComputedTextCompareUnderTheDatabaseCollation) {
  RunCases(testing::CollationCases());
}

TEST_F(TextEndpointTest, StringFunctionsCountUtf16Units) { RunCases(testing::Utf16Cases()); }

TEST_F(TextEndpointTest, ParametersTheClientTypesCompareAndCountSo) {
  // The expected row is 1, 3, 3: ABC equals abc when case is ignored, 中 counts one unit and 😀 two,
  // and bc is found at position 3 of xAbC.
  auto [t, err] = db::QueryAll(*db_, "SELECT " + Holds("? = 'abc'") + ", LEN(?), CHARINDEX(?, N'xAbC')",
                               {db::Str("ABC"), db::Str("中😀"), db::Str("bc")});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.rows, (std::vector<db::Row>{{db::Int(1), db::Int(3), db::Int(3)}}));

  RawTdsClient client(server_->port());
  Reply login = client.Login("sa", "text-pw");
  ASSERT_EQ(login.lastDoneStatus() & 0x02, 0) << "login refused";
  Bytes rpc;
  // The header is 18 bytes long (4 + 2 + 8 + 4), and 22 adds the total length field itself.
  rpc.u32(22).u32(18).u16(2).u64(0).u32(1);  // ALL_HEADERS: transaction descriptor
  // 0xFFFF in place of a name length says that a procedure id follows.
  rpc.u16(0xFFFF).u16(10).u16(0);            // sp_executesql
  // Appends one unnamed input parameter to rpc, so the calls must keep the order of the
  // procedure's arguments: statement, declarations, then the values of @v, @n and @z. The length
  // written is in bytes, not characters.
  auto nvarchar = [&](std::string_view utf8) {
    std::string bytes = Utf16(utf8);
    rpc.u8(0).u8(0).u8(0xE7).u16(8000).raw(std::string("\x04\x08\xD0\x00\x00", 5));
    rpc.u16(static_cast<uint16_t>(bytes.size())).raw(bytes);
  };
  nvarchar("SELECT " + Holds("@v = 'abc中 '") + ", " + Holds("@n = N'é😀 '") + ", LEN(@n), DATALENGTH(@n), LEN(@z), " +
           Holds("@z = N'a' + NCHAR(0) + N'b' AND @z <> N'a' + NCHAR(0) + N'c'") + ", DATALENGTH(@v), " +
           Holds("@v LIKE 'a%'"));
  nvarchar("@v varchar(10), @n nvarchar(10), @z nvarchar(10)");
  // A varchar parameter: its bytes in code page 936 (ABC, 中).
  rpc.u8(0).u8(0).u8(0xA7).u16(8000).raw(std::string("\x04\x08\xD0\x00\x00", 5));
  rpc.u16(5).raw("ABC\xD6\xD0");
  nvarchar("É😀");
  // The explicit length keeps the zero character, at which a plain C string would end.
  nvarchar(std::string("a\0b", 3));
  client.Send(0x03, rpc.str());
  Reply r = client.ReadReply();
  tds_testing::ReplyTokens tokens = tds_testing::TokenReader(r.data).Read();
  ASSERT_TRUE(tokens.errors.empty()) << tokens.errors[0];
  ASSERT_EQ(tokens.rows.size(), 1u);
  // LEN(@n) is 3 and DATALENGTH(@n) 6, as É is one unit and 😀 two. @z counts 3 with its zero
  // character, and @v holds 5 bytes, three for ABC and two for 中.
  EXPECT_EQ(tokens.rows[0], (std::vector<tds_testing::WireValue>{"1", "1", "3", "6", "3", "1", "5", "1"}));
}

}  // namespace
}  // namespace tenvo
