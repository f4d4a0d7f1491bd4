// The catalog as the service reads it, on the shop fixture: key columns,
// column types, tracked tables, and the control-table statements.
#include "shopdb/emulator_fixture.h"

namespace tenvo::shopdb {
namespace {

using db::Value;

// Loads the shop schema into the emulator and sends it the catalog and control-table queries,
// comparing the answers with fixed expected rows. Result sets mostly pass through Texts, which
// turns every value into text, so numbers appear as strings in the expectations; single values are
// compared through Scalar with their kind intact. The expected rows depend on the schema's tables,
// keys and seed rows, so a change there has to be matched here. In the control-table test the
// update comes before the queries that look for its effect.
class ShopSchemaTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    LoadShopSchema();
  }

  std::vector<std::vector<std::string>> Texts(std::string_view sql, const db::Params& params = {}) {
    std::vector<std::vector<std::string>> out;
    for (const db::Row& r : Select(sql, params).rows) {
      std::vector<std::string> row;
      for (const Value& v : r) row.push_back(db::AsText(v));
      out.push_back(row);
    }
    return out;
  }
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(ShopSchemaTest, KeyColumnsComeFromInformationSchemaInOrdinalOrder) {
  // The text ends at the equals sign, so that each check can append either a literal or a
  // parameter marker and cover both ways of passing the name.
  const std::string sql =
      "select column_name from INFORMATION_SCHEMA.KEY_COLUMN_USAGE where "
      "OBJECTPROPERTY(OBJECT_ID(constraint_name), 'IsPrimaryKey') = 1 and table_name = ";
  EXPECT_EQ(Texts(sql + "'T_GOODS'"), (Rows{{"F_GOODSID"}}));
  // The query has no ORDER BY, so this two-column key also checks that the view returns its
  // columns in key order by default.
  EXPECT_EQ(Texts(sql + "?", {db::Str("T_GOODS_STOCK")}), (Rows{{"F_SHOPID"}, {"F_GOODSID"}}));
  EXPECT_EQ(Texts(sql + "?", {db::Str("t_system")}), (Rows{{"F_ID"}}));  // an unnamed key, any case
  // A table without a primary key gives an empty result, not an error.
  EXPECT_TRUE(Texts(sql + "'T_OPLOG'").empty());
  EXPECT_EQ(Texts("SELECT CONSTRAINT_NAME, ORDINAL_POSITION FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE "
                  "WHERE TABLE_NAME = 'T_GOODS_STOCK' ORDER BY ORDINAL_POSITION DESC"),
            (Rows{{"PK_T_GOODS_STOCK", "2"}, {"PK_T_GOODS_STOCK", "1"}}));
}

TEST_F(ShopSchemaTest, ColumnTypesComeFromSyscolumnsAndSystypes) {
  // The join is on xusertype because several types can share one xtype, as sysname does with
  // nvarchar; joining on that would return a column more than once.
  const std::string sql =
      "select syscolumns.name, systypes.name as coltype, syscolumns.isnullable, syscolumns.length from syscolumns "
      "join systypes on syscolumns.xusertype = systypes.xusertype where syscolumns.name = ";
  EXPECT_EQ(Texts(sql + "? and syscolumns.id = object_id(?)", {db::Str("F_GOODSID"), db::Str("T_GOODS")}),
            (Rows{{"F_GOODSID", "varchar", "0", "20"}}));
  // Lengths are in bytes and nvarchar takes two per character, so 200 stands for nvarchar(100).
  EXPECT_EQ(Texts(sql + "'F_NAME' and syscolumns.id = object_id('T_GOODS')"),
            (Rows{{"F_NAME", "nvarchar", "0", "200"}}));
  EXPECT_EQ(Texts(sql + "'F_WORKERID' and syscolumns.id = object_id('dbo.T_WORKER')"),
            (Rows{{"F_WORKERID", "int", "0", "4"}}));
  EXPECT_EQ(Texts(sql + "'F_PRICE' and syscolumns.id = object_id('[T_GOODS]')"),
            (Rows{{"F_PRICE", "money", "0", "8"}}));
  EXPECT_EQ(Texts(sql + "'F_ADDDATE' and syscolumns.id = object_id('T_SYSTEM')"),
            (Rows{{"F_ADDDATE", "datetime", "1", "8"}}));
  // A length of -1 marks nvarchar(max).
  EXPECT_EQ(Texts(sql + "'F_TEXT' and syscolumns.id = object_id('T_OPLOG')"),
            (Rows{{"F_TEXT", "nvarchar", "1", "-1"}}));
  // OBJECT_ID of an unknown name is NULL, and a comparison with NULL matches no row.
  EXPECT_TRUE(Texts(sql + "'F_GOODSID' and syscolumns.id = object_id('T_NOPE')").empty());
}

TEST_F(ShopSchemaTest, TrackedTablesAndObjectProperties) {
  EXPECT_EQ(Texts("select sys.tables.name from sys.change_tracking_tables join sys.tables ON tables.object_id = "
                  "change_tracking_tables.object_id order by 1"),
            (Rows{{"T_GOODS"}, {"T_GOODS_STOCK"}, {"T_SALE"}, {"T_SALE_DETAIL"}, {"T_WORKER"}}));
  Value id = Scalar("SELECT OBJECT_ID('T_GOODS')");
  // Has to hold before the comparisons below: if OBJECT_ID gave NULL for every spelling, they
  // would agree with each other and prove nothing.
  ASSERT_TRUE(std::holds_alternative<int64_t>(id));
  EXPECT_EQ(Scalar("SELECT object_id FROM sys.tables WHERE name = 't_goods'"), id);
  EXPECT_EQ(Scalar("SELECT OBJECT_ID('shop.dbo.T_GOODS')"), id);
  // The schema part counts: the table is in dbo, so asking for it in sys finds nothing.
  EXPECT_TRUE(db::IsNull(Scalar("SELECT OBJECT_ID('sys.T_GOODS')")));
  EXPECT_EQ(Scalar("SELECT OBJECTPROPERTY(OBJECT_ID('PK_T_GOODS'), 'IsPrimaryKey')"), Value{int64_t{1}});
  // A property that does not fit an existing object is 0; NULL is not expected here.
  EXPECT_EQ(Scalar("SELECT OBJECTPROPERTY(OBJECT_ID('T_GOODS'), 'IsPrimaryKey')"), Value{int64_t{0}});
  EXPECT_EQ(Scalar("SELECT OBJECTPROPERTY(OBJECT_ID('T_GOODS'), 'IsUserTable')"), Value{int64_t{1}});
  // A property the emulator does not implement raises an error, so a query relying on it fails
  // visibly instead of getting a wrong value.
  EXPECT_EQ(Fail("SELECT OBJECTPROPERTY(OBJECT_ID('T_GOODS'), 'IsMsShipped')").number, msg::kUnsupported);
  EXPECT_EQ(Scalar("SELECT DB_NAME()"), Value{db::Text{"shop"}});
  // The fixture's seed rows were loaded before tracking began.
  EXPECT_EQ(Scalar("select CHANGE_TRACKING_CURRENT_VERSION()"), Value{int64_t{0}});
}

TEST_F(ShopSchemaTest, ControlTableStatementsOfTheService) {
  EXPECT_EQ(Texts("select F_TABLENAME from T_SYN_BASETABLE where SYS_CHANGE_VERSION = ? and F_ISGO = ? and "
                  "Key_Col_Name is not null and Key_Col_Name <> '' order by F_PRIORITY desc",
                  {int64_t{-1}, int64_t{2}}),
            (Rows{{"T_GOODS"}, {"T_SALE"}}));
  EXPECT_EQ(Texts("select F_TABLENAME from T_SYN_BASETABLE where Key_Col_Name is null or Key_Col_Name = '' or "
                  "Key_Col_Type is null or Key_Col_Type = ''"),
            (Rows{{"T_GOODS_STOCK"}}));
  // The lower-case 't_goods' must match the row stored as T_GOODS, since names compare without
  // regard to case. The row count of 1 shows that it did and that no other row was touched.
  EXPECT_EQ(Run("update T_Syn_BaseTable set SYS_CHANGE_VERSION = ?, F_LASTDATETIME = (Select GetDate()) "
                "where F_TABLENAME = ?",
                {int64_t{7}, db::Str("t_goods")}),
            1);
  // Sees the 7 just written, which is above the -1 that T_SALE still has.
  EXPECT_EQ(Scalar("select max(SYS_CHANGE_VERSION) from T_SYN_BASETABLE where F_ISGO = ?", {int64_t{2}}),
            Value{int64_t{7}});
  // An aggregate over no rows still returns one row, holding NULL, so a caller has to test the
  // value and not the number of rows.
  EXPECT_TRUE(db::IsNull(Scalar("select max(SYS_CHANGE_VERSION) from T_SYN_BASETABLE where F_ISGO = 9")));
  // Just the row updated above has a time within the last day.
  EXPECT_EQ(Scalar("select count(*) from T_SYN_BASETABLE where F_LASTDATETIME > GetDate() - 1"), Value{int64_t{1}});
  EXPECT_EQ(Scalar("SELECT F_VALUE FROM T_SYSTEM WHERE F_ID = ?", {db::Str("TenantID")}), Value{db::Text{"1001"}});
  // Rows read back with the kinds the row-to-SQL writer expects.
  db::Table goods = Select("select * from T_GOODS where F_GOODSID = 'G001'");
  // Stops the test before rows[0] is indexed. The positions 3, 6 and 7 follow the column order of
  // the table, because the query selects with a star.
  ASSERT_EQ(goods.rows.size(), 1u);
  EXPECT_EQ(goods.rows[0][3], Value{db::Decimal{"2.0000"}});
  EXPECT_EQ(goods.rows[0][6], Value{true});
  EXPECT_EQ(goods.rows[0][7], (Value{db::DateTime{{2019, 3, 5}, {14, 30, 0, 120000000}}}));
}

}  // namespace
}  // namespace tenvo::shopdb
