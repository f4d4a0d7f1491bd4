/*
 * Checks how database values become SQL text and how table changes become insert, update and
 * delete records. The first tests call GetValue directly. The SqlGenTest ones fill tables in the
 * shop database and, where changes matter, call track() before editing, because the version it
 * returns separates old rows from later changes. They then build records with
 * CreateInsertUpdateSQLList, CreateDelInsUpdSQLList or WriteDelInsUpdSQL and compare them. Wrapper
 * databases inject errors or record the statements run. The last test executes the generated
 * statements to see that they store the same values.
 */
#include "model/sqlgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <set>

#include "model/changetracking.h"
#include "model_fixture.h"
#include "support/every_type_table.h"

namespace tenvo::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::BreakingDatabase;
using testing::FailingDatabase;
using testing::ShopDbTest;
using db::ColumnType;

TEST(GetValueTest, LiteralsByValueAndColumnType) {
  struct Case {
    db::Value value;
    // Decides the form as much as the value does: the double equal to 0.1f is 0.100000 in a real
    // column, where it reads back as the same 32-bit float, but 0.10000000149011612 in a float
    // column.
    ColumnType type;
    std::string literal;
  };
  const std::string guid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // The identifier above in its 16-byte form, with the first three groups low byte first. The
  // explicit length is needed because of the zero byte inside, which would otherwise end the
  // string after ten bytes.
  const std::string rawGuid("\xFF\x19\x96\x6F\x86\x8B\x11\xD0\xB4\x2D\x00\xC0\x4F\xC9\x64\xFF", 16);
  // Six decimals of 0.0000001 would be 0.000000 and read back as zero, hence the longer text. 1e32
  // has 33 digits and still fits a 38-digit constant, while the largest real, about 3.4E+38, has
  // 39 and needs E-notation. For times, trailing zeros of the fraction go: 120000000 nanoseconds
  // become .12 and 100 become .0000001. Offsets are minutes, so 480 is written +08:00 and -330 as
  // -05:30.
  const Case cases[] = {
      {db::Null(), ColumnType::kNationalText, "NULL"},
      {true, ColumnType::kBit, "1"},
      {false, ColumnType::kBit, "0"},
      {db::Int(-42), ColumnType::kInteger, "-42"},
      {db::Int(std::numeric_limits<int64_t>::min()), ColumnType::kInteger, "-9223372036854775808"},
      // float: six decimals where they store the same value ...
      {2.0, ColumnType::kFloat, "2.000000"},
      {12.5, ColumnType::kFloat, "12.500000"},
      {-0.1, ColumnType::kFloat, "-0.100000"},
      {1e20, ColumnType::kFloat, "100000000000000000000.000000"},
      // ... else the shortest fixed-point text that does ...
      {0.0000001, ColumnType::kFloat, "0.0000001"},
      {123456.789012345, ColumnType::kFloat, "123456.789012345"},
      {0.30000000000000004, ColumnType::kFloat, "0.30000000000000004"},
      {1e32, ColumnType::kFloat, "100000000000000005366162204393472"},
      // ... and past the 38 digits of a decimal constant, E-notation.
      {1e300, ColumnType::kFloat, "1E+300"},
      {std::numeric_limits<double>::max(), ColumnType::kFloat, "1.7976931348623157E+308"},
      {std::numeric_limits<double>::denorm_min(), ColumnType::kFloat, "5E-324"},
      {-2.2250738585072014e-308, ColumnType::kFloat, "-2.2250738585072014E-308"},
      // real: the same value means the same 32-bit float.
      {static_cast<double>(0.1f), ColumnType::kReal, "0.100000"},
      {static_cast<double>(1e-7f), ColumnType::kReal, "0.0000001"},
      {static_cast<double>(123456.79f), ColumnType::kReal, "123456.789062"},
      {static_cast<double>(16777.217f), ColumnType::kReal, "16777.216797"},
      {static_cast<double>(1.0000001f), ColumnType::kReal, "1.0000001"},
      {static_cast<double>(std::numeric_limits<float>::max()), ColumnType::kReal, "3.4028235E+38"},
      {static_cast<double>(0.1f), ColumnType::kFloat, "0.10000000149011612"},
      {db::Value(db::Decimal{"12.5000"}), ColumnType::kDecimal, "12.5000"},
      {db::Value(db::Decimal{"-0.0001"}), ColumnType::kDecimal, "-0.0001"},
      // text: quotes doubled; N only for the Unicode types.
      {db::Str("O'Neil"), ColumnType::kText, "'O''Neil'"},
      {db::Str("收银台"), ColumnType::kText, "'收银台'"},
      {db::Str("''"), ColumnType::kText, "''''''"},
      {db::Str("é'😀"), ColumnType::kNationalText, "N'é''😀'"},
      {db::Str("<a b=\"1\">x</a>"), ColumnType::kNationalText, "N'<a b=\"1\">x</a>'"},
      {db::Str("plain"), ColumnType::kUnknown, "'plain'"},
      // binary: hexadecimal, whatever the bytes hold.
      {db::Value(db::Bytes{std::string("\x0A\x1B\x00\x27\xFF", 5)}), ColumnType::kBinary, "0x0A1B0027FF"},
      {db::Value(db::Bytes{""}), ColumnType::kBinary, "0x"},
      {db::Value(db::Bytes{"'; drop table T --"}), ColumnType::kUnknown, "0x273B2064726F70207461626C652054202D2D"},
      {db::Value(db::Bytes{guid}), ColumnType::kGuid, "'" + guid + "'"},
      {db::Value(db::Bytes{rawGuid}), ColumnType::kGuid, "'" + guid + "'"},
      // date and time: the column decides what is written.
      {db::Value(db::Date{2019, 3, 5}), ColumnType::kDate, "'2019-03-05 00:00:00'"},
      {db::Value(db::Date{1, 1, 1}), ColumnType::kDate, "'0001-01-01 00:00:00'"},
      {db::Value(db::DateTime{{2019, 3, 5}, {14, 30, 0, 120000000}}), ColumnType::kDateTime, "'2019-03-05 14:30:00.12'"},
      {db::Value(db::DateTime{{2019, 3, 5}, {14, 30, 0, 0}}), ColumnType::kDateTime, "'2019-03-05 14:30:00'"},
      {db::Value(db::DateTime{{2019, 3, 5}, {14, 30, 0, 123456700}}), ColumnType::kDateTime,
       "'2019-03-05 14:30:00.1234567'"},
      {db::Value(db::DateTime{{1, 1, 1}, {8, 15, 0, 0}}), ColumnType::kDateTime, "'0001-01-01 08:15:00'"},
      {db::Value(db::DateTime{{1, 1, 1}, {8, 15, 0, 0}}), ColumnType::kTime, "'08:15:00'"},
      {db::Value(db::Time{8, 15, 0, 0}), ColumnType::kTime, "'08:15:00'"},
      {db::Value(db::Time{0, 0, 0, 100}), ColumnType::kTime, "'00:00:00.0000001'"},
      {db::Value(db::Time{23, 59, 59, 999999900}), ColumnType::kTime, "'23:59:59.9999999'"},
      {db::Value(db::DateTimeOffset{{{2019, 3, 5}, {14, 30, 0, 120000000}}, 480}), ColumnType::kDateTimeOffset,
       "'2019-03-05 14:30:00.12 +08:00'"},
      {db::Value(db::DateTimeOffset{{{2019, 3, 5}, {14, 30, 0, 0}}, -330}), ColumnType::kDateTimeOffset,
       "'2019-03-05 14:30:00 -05:30'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetValue(c.value, c.type), c.literal)
        << db::Describe(c.value) << " in a " << db::ColumnTypeName(c.type) << " column";
  }
}

TEST(GetValueTest, AValueWithoutLiteralIsNullWithADiagnostic) {
  ::testing::internal::CaptureStderr();
  // SQL Server has no literal for nan or infinity, so NULL is written in its place and the value
  // goes to stderr.
  EXPECT_EQ(GetValue(std::nan(""), ColumnType::kFloat), "NULL");
  EXPECT_EQ(GetValue(-HUGE_VAL, ColumnType::kReal), "NULL");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("default:  nan\n"));
  EXPECT_THAT(err, HasSubstr("default:  -inf\n"));
}

basepb::UpdateTableMsg transfer(const std::string& table, const std::string& key, const std::string& keyType,
                                int64_t watermark) {
  // The watermark is the version after which changes are wanted; the tests pass -1 to ask for the
  // whole table. keyType is a word of the registry, not necessarily the column's declared type.
  basepb::UpdateTableMsg m;
  m.set_tablename(table);
  m.set_keycolname(key);
  m.set_keycoltype(keyType);
  m.set_curverion(watermark);
  return m;
}

// Every statement a test's database was asked to run, in order, and how
// many of its results are open (not yet let go) at the moment.
class RecordingDatabase : public db::Database {
 public:
  explicit RecordingDatabase(db::Database& inner) : inner_(inner) {}
  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
    // Noted before it runs, so a statement that fails is in the list as well.
    statements.emplace_back(sql);
    auto [rows, err] = inner_.Query(sql, params);
    // No wrapper is made for a failed query, so the open count stays as it was.
    if (err) return {nullptr, err};
    return {std::make_unique<CountedRows>(std::move(rows), open), Error()};
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override {
    statements.emplace_back(sql);
    return inner_.Exec(sql, params);
  }
  // Transactions and held connections come from the inner database unwrapped: what runs on them is
  // neither listed nor counted.
  Result<std::unique_ptr<db::Tx>> Begin() override { return inner_.Begin(); }
  Result<std::unique_ptr<db::Connection>> Hold() override { return inner_.Hold(); }

  std::vector<std::string> statements;
  int open = 0;

 private:
  class CountedRows : public db::Rows {
   public:
    // The count follows the lifetime of the object, not the reading: a result read to its end but
    // still alive counts as open.
    CountedRows(std::unique_ptr<db::Rows> inner, int& open) : inner_(std::move(inner)), open_(open) { ++open_; }
    ~CountedRows() override { --open_; }
    const std::vector<std::string>& Columns() const override { return inner_->Columns(); }
    const std::vector<db::ColumnType>& ColumnTypes() const override { return inner_->ColumnTypes(); }
    bool Next() override { return inner_->Next(); }
    const db::Row& Current() const override { return inner_->Current(); }
    Error Err() const override { return inner_->Err(); }

   private:
    std::unique_ptr<db::Rows> inner_;
    // Refers to the counter of the RecordingDatabase, which must therefore still exist when the
    // rows are destroyed.
    int& open_;
  };

  db::Database& inner_;
};

class SqlGenTest : public ShopDbTest {
 protected:
  // Tests ask this where a result depends on the path db takes, as with the class reported for
  // code-page text.
  bool odbc() const { return emulator != nullptr; }

  // A tracked table and the version before the changes a test makes.
  int64_t track(const std::string& table) {
    // Tracking must be on for the database before a table can enable it, and the switch is thrown
    // once per test however many tables follow.
    if (!tracking_) run("ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON");
    tracking_ = true;
    run("ALTER TABLE " + table + " ENABLE CHANGE_TRACKING");
    // Read last, so rows already in the table lie before the returned version and do not show up
    // as changes.
    return GetCTCurrentVersion(*db).value;
  }

 private:
  bool tracking_ = false;
};

// The seam says what each column is, in-process from the declared types and
// through ODBC from SQLDescribeCol.
TEST_F(SqlGenTest, ResultsCarryEachColumnsTypeClass) {
  run("CREATE TABLE T_ALL " + tenvo::testing::EveryTypeColumns());
  run("CREATE TABLE T_STAMPED (F_ID int NOT NULL PRIMARY KEY, F_TS timestamp NOT NULL)");
  // The table is empty: the type classes come with the result even when it has no rows.
  auto [t, err] = db::QueryAll(*db, "select * from T_ALL");
  ASSERT_FALSE(err) << err.Text();
  using T = ColumnType;
  const std::vector<T> want = {T::kInteger,  T::kBit,      T::kInteger,      T::kInteger,      T::kInteger,
                               T::kInteger,  T::kReal,     T::kFloat,        T::kDecimal,      T::kDecimal,
                               T::kDecimal,  T::kDecimal,  T::kText,         T::kText,         T::kText,
                               T::kNationalText, T::kNationalText, T::kNationalText, T::kDate, T::kTime,
                               T::kTime,     T::kDateTime, T::kDateTime,     T::kDateTime,     T::kDateTime,
                               T::kDateTimeOffset, T::kBinary, T::kBinary,   T::kBinary,       T::kGuid,
                               T::kNationalText};
  ASSERT_EQ(t.types.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == T::kText && odbc()) {
      // The TDS endpoint sends code-page text as nvarchar until it carries
      // code pages; a driver that is told varchar reports it so.
      EXPECT_THAT(t.types[i], ::testing::AnyOf(T::kText, T::kNationalText)) << t.columns[i];
      continue;
    }
    EXPECT_EQ(db::ColumnTypeName(t.types[i]), db::ColumnTypeName(want[i])) << t.columns[i];
  }
  auto [stamped, serr] = db::QueryAll(*db, "select F_TS from T_STAMPED");
  ASSERT_FALSE(serr) << serr.Text();
  // timestamp in SQL Server is a row version of eight bytes and no time, hence binary.
  EXPECT_THAT(stamped.types, ElementsAre(T::kBinary));
}

TEST_F(SqlGenTest, EachRowGivesItsInsertAndUpdateStatements) {
  // The key stands second, so falling back to the first column gives a different value: 3 instead
  // of N'A1' for the first row.
  run("CREATE TABLE T_SHAPE (F_QTY int NULL, F_ID nvarchar(10) NOT NULL PRIMARY KEY, F_NAME nvarchar(20) NULL)");
  run("insert into T_SHAPE values (3, N'A1', N'O''Neil'), (NULL, N'B2', NULL)");
  struct Case {
    std::string keyCol;
    std::vector<std::string> keys;
    std::vector<std::string> updateTails;
  };
  const Case cases[] = {
      // The key column by its exact name ...
      {"F_ID", {"N'A1'", "N'B2'"}, {" where F_ID = N'A1'", " where F_ID = N'B2'"}},
      // ... else the first column, NULL and all.
      {"f_id", {"3", "NULL"}, {" where f_id = 3", " where f_id = NULL"}},
  };
  for (const Case& c : cases) {
    auto [records, err] =
        CreateInsertUpdateSQLList(*db, transfer("T_SHAPE", c.keyCol, "int", 5), "select * from T_SHAPE order by F_ID", 42);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(records.size(), 2u);
    const basepb::BaseSqlMsg& a = records[0];
    EXPECT_EQ(a.insertsql(), "insert into T_SHAPE (F_QTY,F_ID,F_NAME) values(3,N'A1',N'O''Neil')");
    EXPECT_EQ(a.updatesql(), "update T_SHAPE set F_QTY=3,F_ID=N'A1',F_NAME=N'O''Neil'" + c.updateTails[0]);
    EXPECT_EQ(records[1].insertsql(), "insert into T_SHAPE (F_QTY,F_ID,F_NAME) values(NULL,N'B2',NULL)");
    EXPECT_EQ(records[1].updatesql(), "update T_SHAPE set F_QTY=NULL,F_ID=N'B2',F_NAME=NULL" + c.updateTails[1]);
    for (size_t i = 0; i < records.size(); ++i) {
      const basepb::BaseSqlMsg& r = records[i];
      EXPECT_EQ(r.keyvalue(), c.keys[i]);
      EXPECT_EQ(r.deletesql(), "");
      EXPECT_EQ(r.tablename(), "T_SHAPE");
      EXPECT_EQ(r.keycolname(), c.keyCol);
      EXPECT_EQ(r.keycoltype(), "int");
      EXPECT_EQ(r.maxverion(), 42) << "the version passed in, not the watermark";
    }
  }
}

TEST_F(SqlGenTest, ChangesGiveDeletesFirstThenTheRowsThatStillExist) {
  run("insert into T_WORKER (F_ID, F_NAME) values (1, N'a'), (2, N'b'), (3, N'c'), (4, N'd')");
  // Taken after the four inserts, which therefore are no changes. Row 4 is untouched until the
  // first list is built, so that list holds four records: the deletes of 3 and 1, then rows 2 and
  // 5.
  const int64_t base = track("T_WORKER");
  run("insert into T_WORKER (F_ID, F_NAME) values (5, N'e')");
  run("update T_WORKER set F_NAME = N'b2' where F_ID = 2");
  run("delete from T_WORKER where F_ID = 3");
  run("delete from T_WORKER where F_ID = 1");
  const int64_t top = GetTableChangesMaxVersion(*db, "T_WORKER").value;

  // The expected order of the deletes is taken from GetChanges itself, not assumed from the order
  // in which the rows were deleted.
  auto [changes, cerr] = GetChanges(*db, "T_WORKER", "F_ID", base);
  ASSERT_FALSE(cerr) << cerr.Text();
  std::vector<std::string> deletedInChangeOrder;
  for (const AutoIDChangeVersion& c : changes) {
    if (c.SYS_CHANGE_OPERATION == "D") deletedInChangeOrder.push_back(c.AutoId);
  }

  auto [records, err] = CreateDelInsUpdSQLList(*db, transfer("T_WORKER", "F_ID", "int", base));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].keyvalue(), deletedInChangeOrder[i]);
    EXPECT_EQ(records[i].deletesql(), "delete from T_WORKER where F_ID = " + deletedInChangeOrder[i]);
    EXPECT_EQ(records[i].insertsql(), "");
    EXPECT_EQ(records[i].updatesql(), "");
  }
  std::vector<std::string> rows = {records[2].keyvalue(), records[3].keyvalue()};
  // The order within the selected rows is left open; just their place after the deletes is fixed.
  EXPECT_THAT(rows, ::testing::UnorderedElementsAre("2", "5"));
  for (const basepb::BaseSqlMsg& r : records) {
    // Records carry the highest version among the table's changes, not the version of their own
    // change.
    EXPECT_EQ(r.maxverion(), top);
    EXPECT_EQ(r.tablename(), "T_WORKER");
    EXPECT_EQ(r.keycoltype(), "int");
  }

  // A changed key whose row went away before the select yields nothing;
  // only deletes run no select at all.
  const int64_t before = GetCTCurrentVersion(*db).value;
  run("delete from T_WORKER where F_ID = 2");
  run("delete from T_WORKER where F_ID = 4");
  // A row select would fail here, so success proves that none was run.
  FailingDatabase noSelect(*db, "select * from");
  auto [deletes, derr] = CreateDelInsUpdSQLList(noSelect, transfer("T_WORKER", "F_ID", "int", before));
  ASSERT_FALSE(derr) << derr.Text();
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].deletesql().rfind("delete from T_WORKER where F_ID = ", 0), 0u);

  // At the full-transfer mark every row travels, and only rows.
  auto [all, aerr] = CreateDelInsUpdSQLList(*db, transfer("T_WORKER", "F_ID", "int", -1));
  ASSERT_FALSE(aerr) << aerr.Text();
  // Rows 1, 3, 2 and 4 have been deleted by now, which leaves row 5.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].insertsql(), "insert into T_WORKER (F_ID,F_NAME) values(5,N'e')");
}

// The change list gives key text only; the key column's type makes it a
// literal that finds the row (the select of an update) and that the
// server's delete can use.
TEST_F(SqlGenTest, KeyLiteralsFollowTheKeyColumnsType) {
  struct Case {
    std::string type;        // of the key column
    std::string keyWord;     // the registry's key type
    std::string insert;      // the key value as inserted
    // char(4) pads C1 with two blanks and datetime text drops trailing zeros, so these differ from
    // what was inserted: .120 comes back as .12.
    std::string literal;     // as the records write it
    // Empty when both agree. For bigint with the word string the delete uses '9000000000' in
    // quotes, while the record of an updated row takes the row's own value, 9000000000.
    std::string rowLiteral;  // where a row's own value differs (GetValue)
  };
  const Case cases[] = {
      {"int", "int", "5", "5", ""},
      // Numbers follow the registry's word, as they always have.
      {"bigint", "string", "9000000000", "'9000000000'", "9000000000"},
      {"varchar(10)", "string", "'V''1'", "'V''1'", ""},
      {"char(4)", "int", "'C1'", "'C1  '", ""},
      {"nvarchar(10)", "int", "N'房间😀'", "N'房间😀'", ""},
      {"uniqueidentifier", "int", "'6F9619FF-8B86-D011-B42D-00C04FC964FF'", "'6F9619FF-8B86-D011-B42D-00C04FC964FF'", ""},
      {"varbinary(8)", "int", "0x0A27FF", "0x0A27FF", ""},
      {"datetime", "int", "'2019-03-05 14:30:00.120'", "'2019-03-05 14:30:00.12'", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string table = "T_KEY" + std::to_string(++n);
    run("CREATE TABLE " + table + " (F_ID " + c.type + " NOT NULL PRIMARY KEY, F_V int NULL)");
    run("insert into " + table + " values (" + c.insert + ", 1)");
    const int64_t base = track(table);
    run("update " + table + " set F_V = 2");
    auto [updated, uerr] = CreateDelInsUpdSQLList(*db, transfer(table, "F_ID", c.keyWord, base));
    ASSERT_FALSE(uerr) << c.type << ": " << uerr.Text();
    ASSERT_EQ(updated.size(), 1u) << c.type << ": the select by the key literal finds the row";

    // The endpoint sends code-page text as national text (N'...') until it
    // carries code pages; the literal follows whatever the column reports.
    std::string literal = c.literal;
    // The impossible condition gives the column's type without fetching a row.
    auto [t, terr] = db::QueryAll(*db, "select F_ID from " + table + " where 1 = 0");
    ASSERT_FALSE(terr) << terr.Text();
    // Literals that start with a quote are the ones touched; a uniqueidentifier is quoted too but
    // has its own class, so it stays without N.
    if (literal.front() == '\'' && !t.types.empty() && t.types[0] == ColumnType::kNationalText) literal = "N" + literal;
    EXPECT_EQ(updated[0].keyvalue(), c.rowLiteral.empty() ? literal : c.rowLiteral) << c.type;

    // Taken after the update, so that the next list starts at the delete.
    const int64_t beforeDelete = GetCTCurrentVersion(*db).value;
    run("delete from " + table);
    auto [deleted, derr] = CreateDelInsUpdSQLList(*db, transfer(table, "F_ID", c.keyWord, beforeDelete));
    ASSERT_FALSE(derr) << c.type << ": " << derr.Text();
    ASSERT_EQ(deleted.size(), 1u) << c.type;
    // The row is gone, so the key can only come from the change list's text: literal applies here,
    // not rowLiteral.
    EXPECT_EQ(deleted[0].keyvalue(), literal) << c.type;
    EXPECT_EQ(deleted[0].deletesql(), "delete from " + table + " where F_ID = " + literal) << c.type;
  }
}

TEST_F(SqlGenTest, ChangedKeysAreSelectedAThousandAtATime) {
  // Taken before the inserts, so that all 2500 rows count as changes.
  const int64_t base = track("T_WORKER");
  std::string values;
  for (int i = 1; i <= 2500; ++i) values += (i > 1 ? ",(" : "(") + std::to_string(i) + ", N'w')";
  run("insert into T_WORKER (F_ID, F_NAME) values " + values);

  // No select is open while a record goes out (the sink may wait on the
  // network).
  RecordingDatabase recording(*db);
  std::vector<basepb::BaseSqlMsg> records;
  // The record is handed over by reference and copied here; returning an empty Error lets the
  // writing go on.
  Error err = WriteDelInsUpdSQL(recording, transfer("T_WORKER", "F_ID", "int", base), [&](basepb::BaseSqlMsg& m) {
    EXPECT_EQ(recording.open, 0) << m.keyvalue();
    records.push_back(m);
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(records.size(), 2500u);

  std::vector<std::vector<std::string>> chunks;
  for (const std::string& sql : recording.statements) {
    const std::string head = "select * from T_WORKER where F_ID in (";
    if (sql.rfind(head, 0) != 0) continue;
    std::vector<std::string> keys;
    // Cuts off the closing bracket along with the head. Integer keys hold no comma, so splitting
    // at commas is enough.
    std::string list = sql.substr(head.size(), sql.size() - head.size() - 1);
    // Running up to and including the end picks up the last key, which no comma follows. For the
    // list 1,2 the position goes 0, 2, 4: the keys 1 and 2 are taken, and 4 is past the length of
    // 3.
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      keys.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    chunks.push_back(keys);
  }
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 1000u);
  EXPECT_EQ(chunks[1].size(), 1000u);
  EXPECT_EQ(chunks[2].size(), 500u);
  // Records come chunk after chunk.
  size_t at = 0;
  for (const auto& keys : chunks) {
    // Sets, because a select by an in list promises no order; what is checked is that a chunk's
    // records stay together.
    std::set<std::string> want(keys.begin(), keys.end());
    std::set<std::string> got;
    for (size_t i = 0; i < keys.size(); ++i) got.insert(records[at + i].keyvalue());
    EXPECT_EQ(got, want);
    at += keys.size();
  }
}

// A whole table goes in pages read to their end before their records go
// out, in key order, every row once: rows without a key first, a key value
// with more rows than a page in a statement of its own, and a key whose rows
// straddle a page's end in the next page.
TEST_F(SqlGenTest, AWholeTableIsReadAPageAtATimeInKeyOrder) {
  run("CREATE TABLE T_PAGED (F_N int NOT NULL PRIMARY KEY, F_CODE varchar(20) NULL, F_NAME nvarchar(20) NULL)");
  // Builds 1606 rows: 3 without a key, 600 of A, one each of B0000 to B0998, three more of B0499,
  // and one key with a quote in it. A exceeds the page of 500 rows, and B0499 ends up on four
  // rows.
  std::vector<std::string> codes(3, "NULL");
  codes.insert(codes.end(), 600, "'A'");
  for (int i = 0; i < 999; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "'B%04d'", i);
    codes.push_back(code);
  }
  codes.insert(codes.end(), 3, "'B0499'");
  codes.push_back("'Q''1'");
  for (size_t at = 0; at < codes.size(); at += 200) {
    std::string values;
    for (size_t i = at; i < codes.size() && i < at + 200; ++i) {
      // F_N is the position in codes, which makes each row's insert statement unique.
      values += (i > at ? ",(" : "(") + std::to_string(i) + ", " + codes[i] + ", N'n" + std::to_string(i) + "')";
    }
    run("insert into T_PAGED (F_N, F_CODE, F_NAME) values " + values);
  }
  const basepb::UpdateTableMsg whole = transfer("T_PAGED", "F_CODE", "string", -1);

  RecordingDatabase recording(*db);
  std::vector<basepb::BaseSqlMsg> records;
  Error err = WriteDelInsUpdSQL(recording, whole, [&](basepb::BaseSqlMsg& m) {
    EXPECT_EQ(recording.open, 0) << "a select is open while " << m.keyvalue() << " goes out";
    records.push_back(m);
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();

  // Every row once, in the order of the key.
  auto [all, aerr] = CreateInsertUpdateSQLList(*db, whole, "select * from T_PAGED order by F_CODE", 0);
  ASSERT_FALSE(aerr) << aerr.Text();
  ASSERT_EQ(all.size(), codes.size());
  ASSERT_EQ(records.size(), all.size());
  // Rows that share a key may come in a different order in the two readings, so whole statements
  // are compared as multisets and positions by key alone.
  std::multiset<std::string> want, got;
  for (size_t i = 0; i < all.size(); ++i) {
    want.insert(all[i].insertsql());
    got.insert(records[i].insertsql());
    EXPECT_EQ(records[i].keyvalue(), all[i].keyvalue()) << "record " << i;
  }
  EXPECT_TRUE(got == want);
  // Compares the literal of the last key, the one with the doubled quote, in the condition of the
  // update.
  EXPECT_EQ(records.back().updatesql().substr(records.back().updatesql().rfind(" where ")),
            all.back().updatesql().substr(all.back().updatesql().rfind(" where ")));

  // Each statement over the table is bounded: a page, the rows without a
  // key, or the rows of one key value.
  std::vector<std::string> selects;
  for (const std::string& sql : recording.statements) {
    if (sql.find("from T_PAGED") != std::string::npos) selects.push_back(sql);
  }
  const std::string literalA = all[3].keyvalue();  // 'A' as the column's type writes it
  // Skips 3 rows without a key, 600 of A and the 499 from B0000 to B0498, which lands on the first
  // B0499.
  const std::string literalB = records[3 + 600 + 499].keyvalue();
  // The first page is 500 rows of A, so A gets its own select of 600 rows and reading resumes
  // after it. The next page is B0000 to B0498 plus one of the four B0499 rows; that key is held
  // back and the following page begins with it, hence >= instead of >. That page ends at B0995,
  // again held back, and the last one brings five rows, B0995 to B0998 and Q'1. Fewer than 500
  // rows end the reading.
  EXPECT_THAT(selects, ElementsAre("select * from T_PAGED where F_CODE is null",
                                   "select top (500) * from T_PAGED where F_CODE is not null order by F_CODE",
                                   "select * from T_PAGED where F_CODE = " + literalA,
                                   "select top (500) * from T_PAGED where F_CODE > " + literalA + " order by F_CODE",
                                   "select top (500) * from T_PAGED where F_CODE >= " + literalB + " order by F_CODE",
                                   ::testing::StartsWith("select top (500) * from T_PAGED where F_CODE >= ")));
  EXPECT_THAT(literalB, HasSubstr("'B0499'"));
}

TEST_F(SqlGenTest, ErrorsSayWhereTheyHappened) {
  run("insert into T_WORKER (F_ID, F_NAME) values (1, N'a'), (2, N'b'), (3, N'c')");
  const int64_t base = track("T_WORKER");
  // Makes changes of the three rows, so the change list is not empty and the select by key does
  // run.
  run("update T_WORKER set F_NAME = N'x'");
  // The text build heads errors from reading rows, changes those from reading the change list.
  const std::string build = "生成更新和新增脚本时出错: 表：T_WORKER  错误: ";
  const std::string changes = "检测是否需要更新基础信息到服务端，根据当前变更号，取出变更记录:";

  FailingDatabase noRows(*db, "select * from T_WORKER where");
  FailingDatabase noTable(*db, "select * from T_WORKER");
  FailingDatabase noChanges(*db, "CHANGETABLE(CHANGES T_WORKER");
  // Without the word select the pattern matches both the select by key and the paged one, select
  // top (500) * from T_WORKER.
  BreakingDatabase broken(*db, "* from T_WORKER", 1);
  struct Case {
    db::Database* db;
    basepb::UpdateTableMsg msg;
    std::string text;
  };
  const Case cases[] = {
      {&noRows, transfer("T_WORKER", "F_ID", "int", base),
       build + "injected failure on select * from T_WORKER where"},
      {&noTable, transfer("T_WORKER", "F_ID", "int", -1), build + "injected failure on select * from T_WORKER"},
      {&noChanges, transfer("T_WORKER", "F_ID", "int", base),
       changes + "injected failure on CHANGETABLE(CHANGES T_WORKER"},
      {db.get(), transfer("T_WORKER", "", "int", base), changes + "主键或表名不能为空：T_WORKER"},
      {&broken, transfer("T_WORKER", "F_ID", "int", base),
       build + "生成新增和修改语句出错" + BreakingDatabase::kBroken},
      {&broken, transfer("T_WORKER", "F_ID", "int", -1), build + "生成新增和修改语句出错" + BreakingDatabase::kBroken},
  };
  for (const Case& c : cases) {
    auto [records, err] = CreateDelInsUpdSQLList(*c.db, c.msg);
    EXPECT_EQ(err.Text(), c.text);
    // An error comes with no records, even when it strikes while rows are being read.
    EXPECT_THAT(records, IsEmpty()) << c.text;
  }
  // The select's own error comes back as it is.
  auto [none, err] = CreateInsertUpdateSQLList(noTable, transfer("T_WORKER", "F_ID", "int", 0),
                                               "select * from T_WORKER", 0);
  EXPECT_EQ(err.Text(), "injected failure on select * from T_WORKER");
}

TEST_F(SqlGenTest, ARowThatCannotBeReadIsSkippedWithItsDiagnostic) {
  if (odbc()) GTEST_SKIP() << "the TDS endpoint fails such a select as a server would; this is the client's reading";
  run("CREATE TABLE T_BAD (F_ID int NOT NULL PRIMARY KEY, F_WHEN datetime NULL)");
  // Row 3 shows that a NULL time is readable and that reading continues past the bad row 2.
  run("insert into T_BAD values (1, '2019-03-05 14:30:00'), (2, '2019-03-05 14:31:00'), (3, NULL)");
  // A value no datetime can hold, written past the emulator.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "shop.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE \"T_BAD\" SET F_WHEN = 'not a date' WHERE F_ID = 2", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  ::testing::internal::CaptureStderr();
  auto [records, err] = CreateInsertUpdateSQLList(*db, transfer("T_BAD", "F_ID", "int", 0), "select * from T_BAD", 7);
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  // The skipped row does not count as an error of the call; it shows in the diagnostics and in the
  // missing record.
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].keyvalue(), "1");
  EXPECT_EQ(records[1].keyvalue(), "3");
  EXPECT_THAT(diagnostics, HasSubstr("Conversion failed when converting date and/or time from character string."));

  // A reader that stops at the first error sees the bad row as an error.
  EXPECT_TRUE(db::QueryAll(*db, "select * from T_BAD").err.IsBadRow());
}

// What the literals say is what SQL Server stores: the statements of every
// column type, run again into a copy of the table, give the same rows.
TEST_F(SqlGenTest, StatementsStoreTheSameValuesOfEveryColumnType) {
  run("CREATE TABLE T_ALL " + tenvo::testing::EveryTypeColumns());
  run("CREATE TABLE T_ALL_COPY " + tenvo::testing::EveryTypeColumns());
  const std::vector<db::Params> rows = tenvo::testing::EveryTypeRows();
  for (const db::Params& p : rows) {
    // Bound parameters, so the originals do not depend on the literals being tested.
    auto [n, err] = shop->Exec(tenvo::testing::EveryTypeInsert("T_ALL"), p);
    ASSERT_FALSE(err) << err.Text();
  }

  // Rows as the database under test reads them; the statements name the copy.
  auto [records, err] =
      CreateInsertUpdateSQLList(*db, transfer("T_ALL_COPY", "F_ID", "int", 0), "select * from T_ALL", 0);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(records.size(), rows.size());
  for (const basepb::BaseSqlMsg& r : records) {
    auto [n, xerr] = db->Exec(r.insertsql());
    ASSERT_FALSE(xerr) << xerr.Text() << "\n" << r.insertsql();
  }
  // A lambda returning nothing, as the fatal assertions need; they leave the lambda, not the test.
  auto same = [&] {
    // Sorted by key so that rows of the two tables can be paired by index.
    auto [a, aerr] = db::QueryAll(*db, "select * from T_ALL order by F_ID");
    auto [b, berr] = db::QueryAll(*db, "select * from T_ALL_COPY order by F_ID");
    ASSERT_FALSE(aerr) << aerr.Text();
    ASSERT_FALSE(berr) << berr.Text();
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (size_t r = 0; r < a.rows.size(); ++r) {
      for (size_t c = 0; c < a.columns.size(); ++c) {
        EXPECT_TRUE(a.rows[r][c] == b.rows[r][c])
            << "row " << r + 1 << " " << a.columns[c] << ": " << db::Describe(a.rows[r][c]) << " came back as "
            << db::Describe(b.rows[r][c]);
      }
    }
  };
  same();

  // The update statements put back what another row overwrote.
  run("update T_ALL_COPY set F_BIT = 1, F_REAL = 1, F_FLOAT = 1, F_NVARCHAR = N'x', F_DTO = NULL, F_GUID = NULL, "
      "F_VARBINARY = 0x01, F_TIME = '01:00:00', F_DT2 = '2000-01-01'");
  // The overwriting statement has no where clause and hits the whole copy, so each row depends on
  // its own update to get its values back.
  for (const basepb::BaseSqlMsg& r : records) {
    auto [n, xerr] = db->Exec(r.updatesql());
    ASSERT_FALSE(xerr) << xerr.Text() << "\n" << r.updatesql();
    // One row exactly: the condition on F_ID has to single out the row the statement was made
    // from.
    EXPECT_EQ(n, 1) << r.updatesql();
  }
  same();
}

}  // namespace
}  // namespace tenvo::model
