#include "util/files.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tenvo::util {
namespace {

namespace fs = std::filesystem;
using tenvo::testing::LogCapture;
using tenvo::testing::ReadFile;
using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

// Every file below root as "relative/path=content", sorted; folders end in "/".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    out.push_back(e.is_directory() ? rel + "/" : rel + "=" + ReadFile(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Folders

TEST(FolderHelpersTest, InitFileServerCreatesMissingFoldersAndKeepsExistingOnes) {
  ScratchDir dir;
  LogCapture log;
  struct Case {
    std::string path;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"/file", "file"},
      {"./db-migrate/sqls", "db-migrate/sqls"},
      {"/file/2.2.1/TORVO服务器", fs::path(u8"file/2.2.1/TORVO服务器")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = InitFileServer(c.path);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(fs::is_directory(dir.path() / c.folder));

    WriteFile(dir.path() / c.folder / "kept.txt", "data");
    err = InitFileServer(c.path);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadFile(dir.path() / c.folder / "kept.txt"), "data");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "." / "file" / "file"));
  EXPECT_EQ(log.text(), "");
}

TEST(FolderHelpersTest, FolderFailuresAreReturnedAndLogged) {
  ScratchDir dir;
  WriteFile(dir.path() / "blocker", "a file where a folder should be");

  {
    LogCapture log;
    Error err = mkDir("/blocker/sub");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.IsNotFound());
    std::string text = log.text();
    EXPECT_NE(text.find("无法创建下载缓存目录"), std::string::npos) << text;
    EXPECT_NE(text.find("\"错误\": \"" + err.Text() + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"路径\": \"" + (dir.path() / "blocker" / "sub").string() + "\""), std::string::npos)
        << text;
  }
  {
    // The status query fails for another reason than a missing folder or a
    // permission: returned as it is, nothing created, nothing logged.
    LogCapture log;
    Error err = InitFileServer("/blocker/sub");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.IsNotFound());
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "blocker"));
}

TEST(FolderHelpersTest, MoveDirReplacesTheWholeTarget) {
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "target exists" : "no target");
    ScratchDir dir;
    LogCapture log;
    WriteFile(dir.path() / "db-migrate/sqls/1.0.1_up.sql", "new 1");
    WriteFile(dir.path() / "db-migrate/sqls/more/1.0.2_up.sql", "new 2");
    if (targetExists) {
      WriteFile(dir.path() / "db-migrate/back/0.9.0_up.sql", "old");
      WriteFile(dir.path() / "db-migrate/back/1.0.1_up.sql", "old 1");
      WriteFile(dir.path() / "db-migrate/back/olddir/x.sql", "old x");
    }
    Error err = MoveDir("./db-migrate/sqls", "./db-migrate/back");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(fs::exists(dir.path() / "db-migrate/sqls"));
    EXPECT_EQ(tree(dir.path() / "db-migrate/back"),
              (std::vector<std::string>{"1.0.1_up.sql=new 1", "more/", "more/1.0.2_up.sql=new 2"}));
    EXPECT_EQ(log.text(), "");
  }
}

TEST(FolderHelpersTest, MoveDirFailuresLeaveWhatTheyCannotMove) {
  ScratchDir dir;
  {
    // A missing source: the not-found error, and the target stays as it is.
    LogCapture log;
    WriteFile(dir.path() / "db-migrate/back/0.9.0_up.sql", "old");
    Error err = MoveDir("./db-migrate/sqls", "./db-migrate/back");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.IsNotFound()) << err.Text();
    EXPECT_EQ(tree(dir.path() / "db-migrate/back"), std::vector<std::string>{"0.9.0_up.sql=old"});
    EXPECT_EQ(log.text(), "");
  }
  {
    // The rename fails (the target's parent is missing): logged and returned,
    // the source stays.
    LogCapture log;
    WriteFile(dir.path() / "db-migrate/sqls/1.0.1_up.sql", "new");
    Error err = MoveDir("/db-migrate/sqls", "/nowhere/back");
    ASSERT_TRUE(err);
    std::string text = log.text();
    EXPECT_NE(text.find("文件夹更名错误"), std::string::npos) << text;
    EXPECT_NE(text.find("\"错误\": \"" + err.Text() + "\""), std::string::npos) << text;
    EXPECT_EQ(tree(dir.path() / "db-migrate/sqls"), std::vector<std::string>{"1.0.1_up.sql=new"});
  }
}

TEST(FolderHelpersTest, ExistsWhenTheStatusCanBeRead) {
  ScratchDir dir;
  WriteFile(dir.path() / "file/update.inf", "x");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  struct Case {
    std::string path;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"./file", true},        {"file/update.inf", true},  {(dir.path() / "file").string(), true},
      {"./missing", false},    {"file/update.inf/x", false}, {"", false},
      {"./dangling", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exists(c.path), c.exists) << c.path;
  }
}

// ---------------------------------------------------------------------------
// CopyData

// Two record types standing for a table row and a wire message: the row's JSON
// names are written differently but equal the message's when case is ignored.
struct Inner {
  std::string a = "a0";
  int b = 1;
  bool operator==(const Inner&) const = default;
};

void AssignFields(const nlohmann::json& obj, Inner& r) {
  static const FieldTable<Inner> fields = FieldTable<Inner>().Field("a", &Inner::a).Field("b", &Inner::b);
  fields.Assign(obj, r);
}

struct WireMsg {
  std::string shopId = "old";
  std::int32_t isUpload = -7;
  std::uint16_t port = 7;
  double amount = 1.25;
  bool flag = false;
  std::optional<std::string> remark = "old remark";
  std::vector<std::int64_t> ids = {1};
  Inner inner;
  nlohmann::json extra;
  std::string label = "none";
  bool operator==(const WireMsg&) const = default;
};

void to_json(nlohmann::json& j, const WireMsg& m) {
  j = {{"shopId", m.shopId}, {"isUpload", m.isUpload}, {"amount", m.amount}, {"flag", m.flag},
       {"remark", m.remark ? nlohmann::json(*m.remark) : nlohmann::json()}};
}

void AssignFields(const nlohmann::json& obj, WireMsg& m) {
  static const FieldTable<WireMsg> fields =
      FieldTable<WireMsg>()
          .Field("shopId", &WireMsg::shopId)
          .Field("isUpload", &WireMsg::isUpload)
          .Field("port", &WireMsg::port)
          .Field("amount", &WireMsg::amount)
          .Field("flag", &WireMsg::flag)
          .Field("remark", &WireMsg::remark)
          .Field("ids", &WireMsg::ids)
          .Field("inner", &WireMsg::inner)
          .Field("extra", &WireMsg::extra)
          .Field("label", [](const nlohmann::json& v, WireMsg& msg) {
            if (!v.is_string()) return false;
            msg.label = "<" + v.get<std::string>() + ">";
            return true;
          });
  fields.Assign(obj, m);
}

void PrintTo(const WireMsg& m, std::ostream* os) {
  nlohmann::json j = m;
  j["port"] = m.port;
  j["ids"] = m.ids;
  j["inner"] = {{"a", m.inner.a}, {"b", m.inner.b}};
  j["extra"] = m.extra;
  j["label"] = m.label;
  *os << j.dump();
}

struct RowRecord {
  std::string F_SHOPID;
  int F_IsUpload = 0;
  double F_AMOUNT = 0;
  std::optional<std::string> F_REMARK;
  std::string F_ONLYROW;
  bool operator==(const RowRecord&) const = default;
};

void to_json(nlohmann::json& j, const RowRecord& r) {
  j = {{"SHOPID", r.F_SHOPID},
       {"ISUPLOAD", r.F_IsUpload},
       {"Amount", r.F_AMOUNT},
       {"REMARK", r.F_REMARK ? nlohmann::json(*r.F_REMARK) : nlohmann::json()},
       {"OnlyRow", r.F_ONLYROW}};
}

void AssignFields(const nlohmann::json& obj, RowRecord& r) {
  static const FieldTable<RowRecord> fields = FieldTable<RowRecord>()
                                                  .Field("SHOPID", &RowRecord::F_SHOPID)
                                                  .Field("ISUPLOAD", &RowRecord::F_IsUpload)
                                                  .Field("Amount", &RowRecord::F_AMOUNT)
                                                  .Field("REMARK", &RowRecord::F_REMARK)
                                                  .Field("OnlyRow", &RowRecord::F_ONLYROW);
  fields.Assign(obj, r);
}

TEST(CopyDataTest, CopiesBetweenRecordTypesInBothDirections) {
  RowRecord row{"S01", 6, 99.5, std::nullopt, "row only"};
  WireMsg msg;
  CopyData(row, msg);
  WireMsg want;
  want.shopId = "S01";
  want.isUpload = 6;
  want.amount = 99.5;
  want.remark = std::nullopt;  // null clears an optional
  EXPECT_EQ(msg, want);

  msg.shopId = "S02";
  msg.remark = "back";
  RowRecord back{"", 0, 0, std::nullopt, "kept"};
  CopyData(msg, back);
  EXPECT_EQ(back, (RowRecord{"S02", 6, 99.5, "back", "kept"}));
}

TEST(CopyDataTest, StoresOnlyWhatFitsItsField) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json source;
    std::function<void(WireMsg&)> change;  // applied to a default WireMsg
  };
  const std::vector<Case> cases = {
      {"names match without regard to case", json{{"SHOPID", "S1"}, {"IsUpload", 6}, {"FLAG", true}},
       [](WireMsg& m) {
         m.shopId = "S1";
         m.isUpload = 6;
         m.flag = true;
       }},
      {"an exact name wins", json{{"SHOPID", "upper"}, {"shopId", "exact"}, {"ShopId", "mixed"}},
       [](WireMsg& m) { m.shopId = "exact"; }},
      {"unknown members are dropped", json{{"unknown", 1}, {"shop_id", "x"}}, [](WireMsg&) {}},
      {"misfits leave fields unchanged",
       json{{"shopId", 12},
            {"isUpload", "6"},
            {"amount", "2.5"},
            {"flag", 1},
            {"ids", json::array({1, "x"})},
            {"inner", "text"},
            {"label", 3}},
       [](WireMsg&) {}},
      {"integers must be integral and in range",
       json{{"isUpload", 5000000000LL}, {"port", -1}, {"amount", 3}}, [](WireMsg& m) { m.amount = 3; }},
      {"integral floats and range limits fit", json{{"isUpload", 3.0}, {"port", 65535}},
       [](WireMsg& m) {
         m.isUpload = 3;
         m.port = 65535;
       }},
      {"a fraction does not fit an integer", json{{"isUpload", 3.5}, {"port", 65536}}, [](WireMsg&) {}},
      {"null clears an optional and leaves others", json{{"remark", nullptr}, {"shopId", nullptr}},
       [](WireMsg& m) { m.remark.reset(); }},
      {"nested records, lists and raw JSON",
       json{{"inner", {{"A", "y"}}}, {"ids", {4, 5}}, {"extra", {{"k", {1}}}}},
       [](WireMsg& m) {
         m.inner.a = "y";
         m.ids = {4, 5};
         m.extra = {{"k", {1}}};
       }},
      {"a setter of its own", json{{"LABEL", "v"}}, [](WireMsg& m) { m.label = "<v>"; }},
      {"a source that is not an object copies nothing", json::array({1, 2}), [](WireMsg&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireMsg got;
    CopyData(c.source, got);
    WireMsg want;
    c.change(want);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tenvo::util
