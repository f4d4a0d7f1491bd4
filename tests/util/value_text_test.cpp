/*
 * Pins down the text String gives for JSON values and for plain C++ values, and the place where
 * Utf8Prefix cuts a string. The first test is a table of results beside the text wanted, compared
 * in one loop. The second sends floating-point numbers to text and back, and the third cuts one
 * string of mixed character widths at several byte limits. The tests share no state, so they can
 * run in any order.
 */
#include "util/value_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tenvo::util {
namespace {

using nlohmann::json;

TEST(ValueTextTest, StringOfEachKindOfValue) {
  // 5e-324 written without an exponent: the 5 stands at the 324th decimal place, so 323 zeros come
  // before it.
  const std::string subnormal = "0." + std::string(323, '0') + "5";
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      // JSON values, as decoded from a reply.
      {String(json()), ""},
      {String(json("1.0.3")), "1.0.3"},
      {String(json("")), ""},
      {String(json(true)), "true"},
      {String(json(false)), "false"},
      {String(json(-42)), "-42"},
      {String(json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615"},
      {String(json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808"},
      {String(json(1.5)), "1.5"},
      {String(json(100.0)), "100"},
      {String(json(1e21)), "1000000000000000000000"},
      {String(json(1.5e-7)), "0.00000015"},
      {String(json(0.1 + 0.2)), "0.30000000000000004"},
      {String(json(-0.0)), "-0"},
      {String(json(5e-324)), subnormal},
      {String(json::parse(R"({"vers":[{"url":"http://h/1.sql","v":1.5}],"sqlAmount":1,"a":null})")),
       R"({"a":null,"sqlAmount":1,"vers":[{"url":"http://h/1.sql","v":1.5}]})"},
      {String(json::array({1, "x", json::object()})), R"([1,"x",{}])"},
      {String(json::binary({'s', 'q', 'l'})), "sql"},
      {String(json{{"bad", "\xff"}}), "{\"bad\":\"\xEF\xBF\xBD\"}"},
      // Plain values.
      {String(std::string("text")), "text"},
      {String("literal"), "literal"},
      {String(static_cast<const char*>(nullptr)), ""},
      {String(std::vector<std::uint8_t>{'b', 'y', 't', 'e', 0xE4, 0xB8, 0xAD}), "byte中"},
      {String(true), "true"},
      {String(static_cast<std::int8_t>(-128)), "-128"},
      {String(static_cast<std::uint8_t>(200)), "200"},
      {String(static_cast<short>(-300)), "-300"},
      {String(4000000000u), "4000000000"},
      {String(std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {String(std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
      {String(0.1f), "0.1"},
      {String(16777216.0f), "16777216"},
      {String(1e21), "1000000000000000000000"},
      {String(std::nan("")), "NaN"},
      {String(std::numeric_limits<double>::infinity()), "+Inf"},
      {String(-std::numeric_limits<double>::infinity()), "-Inf"},
      {String(std::optional<int>()), ""},
      {String(std::optional<int>(7)), "7"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(ValueTextTest, FloatingPointTextReadsBackToTheSameNumber) {
  const std::vector<double> values = {1.0 / 3,  2.0 / 3 * 1e-10, 9007199254740993.0, 123.456e300,
                                      1e-300,   0.000001,        6.02214076e23,      -2.5e-5,
                                      std::numeric_limits<double>::max(), std::numeric_limits<double>::min()};
  for (double d : values) {
    std::string text = String(d);
    // Even 123.456e300 must come out as plain digits, and stod must still read back exactly the
    // same double, not just a close one.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::stod(text), d) << text;
    EXPECT_EQ(String(json(d)), text);
  }
  float f = 3.14159274f;
  // Eight digits are enough to find this float again. Widened to double first, the same number
  // would need the longer 3.1415927410125732.
  EXPECT_EQ(String(f), "3.1415927");
  EXPECT_EQ(std::stof(String(f)), f);
}

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
  const std::string text = "ab\xE6\x8E\xA5\xE5\xBE\x85";  // "ab接待": 2 + 3 + 3 bytes
  const struct {
    size_t max;
    const char* want;
  } cases[] = {{0, ""},
               {2, "ab"},
               {4, "ab"},
               {5, "ab\xE6\x8E\xA5"},
               {7, "ab\xE6\x8E\xA5"},
               {8, text.c_str()},
               {100, text.c_str()}};
  // The limit counts bytes, not characters. A limit of 4 falls inside the first three-byte
  // character (bytes 2 to 4), so the cut goes back to 2; 7 goes back to 5 in the same way. A limit
  // past the end gives the whole text.
  for (const auto& c : cases) EXPECT_EQ(Utf8Prefix(text, c.max), c.want) << c.max;
}

}  // namespace
}  // namespace tenvo::util
