#include "util/gbk.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/test_support.h"

namespace tenvo::util {
namespace {

using tenvo::testing::ToHex;

TEST(GbkTest, Utf8ToGbk) {
  struct Case {
    std::string_view utf8;
    std::string_view gbk;
  };
  const Case cases[] = {
      {"", ""},
      {"sa 123", "sa 123"},
      {"你好", "\xC4\xE3\xBA\xC3"},
      {"€", "\x80"},
      // Characters GBK lacks: one substitute byte each, however long.
      {"a😀b", "a\x1A" "b"},
      {"\xC3\xA9t\xC3\xA9", "\xA8\xA6t\xA8\xA6"},  // é is in GBK
      {"ŉ😀😀", "\x1A\x1A\x1A"},
      // Malformed UTF-8: one substitute byte per bad byte.
      {"a\xFF" "b", "a\x1A" "b"},
      {"\xE4\xB8", "\x1A\x1A"},            // cut off at the end
      {"\xE4\xB8" "a", "\x1A\x1A" "a"},    // cut off in the middle
      {"\xC0\x80", "\x1A\x1A"},            // overlong NUL
      {"\xED\xA0\x80", "\x1A\x1A\x1A"},    // surrogate
      {"\x80中", "\x1A\xD6\xD0"},          // stray continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToHex(c.utf8));
    EXPECT_EQ(ToHex(Utf8ToGbk(c.utf8)), ToHex(c.gbk));
  }
}

TEST(GbkTest, GbkToUtf8ReplacesInvalidBytes) {
  struct Case {
    std::string_view gbk;
    std::string_view utf8;
  };
  const Case cases[] = {
      {"", ""},
      {"\xC4\xE3\xBA\xC3", "你好"},
      {"\x80", "€"},
      {"\x1A", "\x1A"},
      {"\xFF", "\uFFFD"},
      {"A\x81", "A\uFFFD"},                        // lead byte cut off at the end
      {"\x81\x7F" "b", "\uFFFD\x7F" "b"},          // bad trail byte is read again
      {"\xC4\xE3\xFF\xBA\xC3", "你\uFFFD好"},
      {"\xFF\xFF", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToHex(c.gbk));
    EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
  }
}

// Texts longer than the converter's working buffer come through whole, with
// substitutions at the right places.
TEST(GbkTest, LongTextsConvertWhole) {
  std::string utf8;
  std::string gbk;
  for (int i = 0; i < 1500; ++i) {
    utf8 += i % 100 == 0 ? "😀" : "中";
    gbk += i % 100 == 0 ? "\x1A" : "\xD6\xD0";
  }
  EXPECT_EQ(Utf8ToGbk(utf8), gbk);

  std::string back;
  for (int i = 0; i < 1500; ++i) back += i % 100 == 0 ? "\x1A" : "中";
  EXPECT_EQ(GbkToUtf8(gbk), back);
}

}  // namespace
}  // namespace tenvo::util
