/*
 * Gives CopyData a record or raw JSON and compares the whole target afterwards. A source record
 * becomes a JSON object through its to_json, and the target takes members from such an object
 * through its AssignFields overload, which looks them up in a table of field names. A type
 * therefore needs to_json to be a source and AssignFields to be a target. The defaulted operator==
 * also catches a field that changed when it should not have.
 */
#include "util/record_copy.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tenvo::util {
namespace {

// Two record types standing for a table row and a wire message: the row's JSON
// names are written differently but equal the message's when case is ignored.
struct Inner {
  std::string a = "a0";
  int b = 1;
  bool operator==(const Inner&) const = default;
};

// Fills an Inner that already holds values: {"A": "y"} sets a and leaves b at 1. The table is a
// function-local static, built on the first call and reused later.
void AssignFields(const nlohmann::json& obj, Inner& r) {
  static const FieldTable<Inner> fields = FieldTable<Inner>().Field("a", &Inner::a).Field("b", &Inner::b);
  fields.Assign(obj, r);
}

struct WireMsg {
  // Defaults such as "old" and -7 differ from empty and zero, so a field left alone can be told
  // from one that was overwritten with nothing.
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

// Writes five of the ten fields; port, ids, inner, extra and label are left out. An empty remark
// is written as an explicit null, because a missing member would leave the target's optional as it
// was.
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
            // Returning false before msg is touched leaves label at "none" for a value such as 3,
            // while "v" becomes "<v>".
            if (!v.is_string()) return false;
            msg.label = "<" + v.get<std::string>() + ">";
            return true;
          });
  fields.Assign(obj, m);
}

// GoogleTest prints failed comparisons with this. It adds the five fields that to_json leaves out,
// since a mismatch in port or label would otherwise show two identical texts.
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
  // Has no counterpart in WireMsg: copying to a message drops it, and copying back leaves the
  // row's own value.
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
  // Starts from the defaults, so port, ids, inner and label are also checked to have stayed as
  // they were.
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
  // The integer cases sit around the limits: 5000000000 exceeds the 2147483647 of isUpload, and
  // port takes 65535 but neither 65536 nor -1. 3.0 fits an integer because it has no fraction, and
  // the integer 3 fits the double amount.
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
