/*
 * Checks that ParseLiteralList turns a comma-separated list of SQL literals into one typed
 * parameter per literal, or else reports an error and returns an empty list.
 */
#include "model/literal_list.h"

#include <gtest/gtest.h>

namespace tenvo::model {
namespace {

TEST(LiteralListTest, TakesApartQuotedUnicodeAndIntegerLiterals) {
  struct Case {
    const char* text;
    db::Params want;
  } cases[] = {
      {"'R1'", {db::Str("R1")}},
      {"'R7','R8'", {db::Str("R7"), db::Str("R8")}},
      {" 'O''Neil' ,\tN'接待''单' , n'x',12,-3, +4 ",
       {db::Str("O'Neil"), db::Str("接待'单"), db::Str("x"), db::Int(12), db::Int(-3), db::Int(4)}},
      {"''", {db::Str("")}},
      {"'a,b', '('", {db::Str("a,b"), db::Str("(")}},
  };
  for (const Case& c : cases) {
    // Doubled quotes come out as one, and commas or brackets inside quotes belong to the text:
    // 'a,b', '(' is two values, not three.
    auto [got, err] = ParseLiteralList(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(LiteralListTest, RefusesAnythingElseAsAWhole) {
  for (const char* text : {
           "'a') or 1=1 --",
           "'R1'); delete from T_CHECKOUT --",
           "R1",
           "'R1',",
           ",'R1'",
           "'R1' 'R2'",
           "'unterminated",
           "'it''s",
           "N 'x'",
           "1; drop table T_RECEIVE",
           "1.5",
           "0x41",
           "99999999999999999999",
           "",
           "   ",
           "(select F_ID from T_RECEIVE)",
       }) {
    auto [got, err] = ParseLiteralList(text);
    EXPECT_TRUE(err) << "accepted: " << text;
    // Nothing parsed before the bad part may survive: 'R1', with its trailing comma yields no R1.
    EXPECT_TRUE(got.empty()) << text;
    EXPECT_NE(err.Text().find("不是以逗号分隔的SQL字面量列表"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace tenvo::model
