// Implicit conversions by data type precedence (comparisons, IN, BETWEEN,
// CASE, COALESCE, ISNULL, arithmetic) and the documented values of CAST,
// CONVERT and DATALENGTH, in process.
#include "shopdb/conversion_cases.h"
#include "shopdb/emulator_fixture.h"
#include "support/rows_text.h"

namespace tenvo::shopdb {
namespace {

using shopdb_cases::ConversionCase;

class ConversionTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    Run(shopdb_cases::kConversionSetup);
  }
  std::string Answer(const char* sql) {
    BatchResult r = Conn().Execute(sql);
    if (r.error) return "E" + std::to_string(r.error.number);
    if (r.statements.empty()) return "no result";
    return tenvo::testing::RowsText(r.statements.back().resultSet.rows);
  }
  void Check(const std::vector<ConversionCase>& cases) {
    for (const ConversionCase& c : cases) EXPECT_EQ(Answer(c.sql), c.expected) << c.sql;
  }
};

TEST_F(ConversionTest, OperandsMeetAtTheHigherTypeByPrecedence) { Check(shopdb_cases::PrecedenceCases()); }

TEST_F(ConversionTest, CastConvertIsnullAndDatalengthGiveTheServersValues) { Check(shopdb_cases::ValueCases()); }

TEST_F(ConversionTest, ErrorsNameTheTypesConverted) {
  EXPECT_EQ(Fail("SELECT F_NAME FROM T_CODE WHERE F_CODE = 7 OR F_NAME = N'x' UNION ALL SELECT F_NAME FROM T_MIXED "
                 "WHERE F_CODE = 7")
                .message,
            "Conversion failed when converting the varchar value 'abc' to data type int.");
  SqlError e = Fail("SELECT CAST(N'abc' AS int)");
  EXPECT_EQ(e.message, "Conversion failed when converting the nvarchar value 'abc' to data type int.");
  EXPECT_EQ(e.severity, 16);
  EXPECT_EQ(Fail("SELECT CAST(300 AS tinyint)").message,
            "Arithmetic overflow error for data type tinyint, value = 300.");
  EXPECT_EQ(Fail("SELECT CAST(3.5E+38 AS real)").message,
            "Arithmetic overflow error converting expression to data type real.");
  EXPECT_EQ(Fail("SELECT 1 FROM T_CODE WHERE F_AT = 'soon'").message,
            "Conversion failed when converting date and/or time from character string.");
}

// What a download from the sync server runs for a row keyed by text when the
// key arrives as bare digits: SQL Server finds '007' (and '7') by 007 and
// updates them; reading the key as the text '7' would miss '007' and insert a
// second row under the same key.
TEST_F(ConversionTest, BareDigitKeysFindTextKeyedRows) {
  const char* upsert =
      "IF EXISTS (SELECT 1 FROM T_CODE WHERE F_CODE = 007) "
      "UPDATE T_CODE SET F_NAME = N'updated' WHERE F_CODE = 007 "
      "ELSE INSERT INTO T_CODE (F_CODE, F_NAME) VALUES (N'007', N'inserted')";
  BatchResult r = Conn().Execute(upsert);
  ASSERT_FALSE(r.error) << r.error.message;
  EXPECT_EQ(tenvo::testing::RowsText(Select("SELECT F_CODE, F_NAME FROM T_CODE ORDER BY F_CODE").rows),
            "007|updated;12|twelve;7|updated");
  EXPECT_EQ(Run("DELETE FROM T_CODE WHERE F_CODE = 007"), 2);
  EXPECT_EQ(tenvo::testing::RowsText(Select("SELECT F_CODE FROM T_CODE").rows), "12");
  // In a table whose keys are not all numbers the same statement fails (245)
  // and changes nothing.
  EXPECT_EQ(Fail("UPDATE T_MIXED SET F_NAME = 'x' WHERE F_CODE = 1").number, 245);
  EXPECT_EQ(tenvo::testing::RowsText(Select("SELECT F_NAME FROM T_MIXED ORDER BY F_CODE").rows), "one;letters");
}

}  // namespace
}  // namespace tenvo::shopdb
