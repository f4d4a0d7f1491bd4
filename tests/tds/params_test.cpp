// Named statement parameters (sp_executesql and the prepare calls) turned into
// the emulator's positional ? markers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shopdb/tds_params.h"

namespace tenvo::shopdb::tds {
namespace {

std::vector<NamedParam> declared(std::vector<std::pair<std::string, db::Value>> values) {
  std::vector<NamedParam> out;
  for (auto& [name, v] : values) out.push_back({name, v});
  return out;
}

TEST(BindNamedParams, ReferencesBecomeMarkersInTheOrderTheyAppear) {
  struct Case {
    const char* sql;
    const char* want;
    std::vector<int64_t> values;  // @P1 = 1, @P2 = 2, @P3 = 3
  };
  const Case cases[] = {
      {"select @P1, @P2", "select ?, ?", {1, 2}},
      {"select @P2, @P1, @P2", "select ?, ?, ?", {2, 1, 2}},
      {"update t set a = @p3 where b = @P1", "update t set a = ? where b = ?", {3, 1}},
      // @P1 must not take the front of @P10 or of another name.
      {"select @P1x, @P1", "select @P1x, ?", {1}},
      // Strings, quoted names and comments keep their text.
      {"select '@P1', N'it''s @P2', [@P3], \"@P1\" -- @P2\n, @P3 /* @P1 /* @P2 */ */",
       "select '@P1', N'it''s @P2', [@P3], \"@P1\" -- @P2\n, ? /* @P1 /* @P2 */ */",
       {3}},
      // System functions and undeclared variables are the emulator's business.
      {"select @@ROWCOUNT, @other, @P2", "select @@ROWCOUNT, @other, ?", {2}},
      {"select x@P1 from t", "select x@P1 from t", {}},
  };
  auto params = declared({{"@P1", db::Int(1)}, {"@P2", db::Int(2)}, {"@P3", db::Int(3)}});
  for (const Case& c : cases) {
    std::string sql;
    db::Params bound;
    SqlError e = BindNamedParams(c.sql, params, &sql, &bound);
    ASSERT_FALSE(e) << c.sql << ": " << e.message;
    EXPECT_EQ(sql, c.want);
    db::Params want;
    for (int64_t v : c.values) want.push_back(db::Int(v));
    EXPECT_EQ(bound, want) << c.sql;
  }
}

TEST(BindNamedParams, RefusesMissingValuesAndBareMarkers) {
  std::vector<NamedParam> params = {{"@P1", db::Int(1)}, {"@P2", std::nullopt}};
  std::string sql;
  db::Params bound;
  SqlError missing = BindNamedParams("select @P1, @p2", params, &sql, &bound);
  EXPECT_EQ(missing.number, 8178);
  EXPECT_THAT(missing.message, ::testing::HasSubstr("'@P2'"));
  // A declared parameter nobody uses needs no value.
  EXPECT_FALSE(BindNamedParams("select @P1", params, &sql, &bound));
  EXPECT_EQ(BindNamedParams("select ?", params, &sql, &bound).number, 102);
  EXPECT_FALSE(BindNamedParams("select '?'", params, &sql, &bound));
}

TEST(ParseParamDecls, ReadsNamesTypesAndOutputs) {
  std::vector<ParamDecl> decls;
  ASSERT_FALSE(ParseParamDecls("@P1 int, @P2 decimal(18, 2),@P3 NVARCHAR(MAX) OUTPUT, @Handle AS int OUT", &decls));
  ASSERT_EQ(decls.size(), 4u);
  EXPECT_EQ(decls[0].name, "@P1");
  EXPECT_EQ(decls[0].type, "int");
  EXPECT_EQ(decls[1].type, "decimal(18, 2)");
  EXPECT_EQ(decls[2].type, "NVARCHAR(MAX)");
  EXPECT_TRUE(decls[2].output);
  EXPECT_EQ(decls[3].name, "@Handle");
  EXPECT_EQ(decls[3].type, "int");
  EXPECT_TRUE(decls[3].output);
  EXPECT_FALSE(decls[0].output);

  EXPECT_FALSE(ParseParamDecls("", &decls));
  EXPECT_TRUE(decls.empty());
  EXPECT_EQ(ParseParamDecls("P1 int", &decls).number, 102);
  EXPECT_EQ(ParseParamDecls("@P1 int,", &decls).number, 102);
  EXPECT_EQ(ParseParamDecls("@P1", &decls).number, 102);
}

}  // namespace
}  // namespace tenvo::shopdb::tds
