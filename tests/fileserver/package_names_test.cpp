/*
 * Checks which strings CheckFolderName accepts as a folder name and how its error text explains a
 * refusal. The second argument labels the field and opens that text.
 */
#include "fileserver/package_names.h"

#include <gtest/gtest.h>

namespace tenvo::fileserver {
namespace {

TEST(CheckFolderName, PlainNamesPass) {
  // Near misses of the refused names: COM10 has two digits, CONSOLE only begins with a device
  // name, and no dot comes last.
  for (const char* name : {"1.0.3", "2024.05.06", "TORVO服务器", "Tenvo", "v2 beta", ".hidden", "a..b",
                           "CONSOLE", "COM10", "NULL", "LPT", "前台 1.2"}) {
    EXPECT_FALSE(CheckFolderName(name, "版本")) << name;
  }
}

TEST(CheckFolderName, RefusedNamesSayWhichFieldAndWhy) {
  struct Case {
    std::string name;
    std::string why;
  };
  // The NUL case passes length 3 because a plain literal would end at "a"; \xC2\xB9 is superscript
  // one in UTF-8, refused like COM1.
  const Case cases[] = {
      {".", "\"..\""},
      {"..", "\"..\""},
      {"a/b", "含有字符 \"/\""},
      {"..\\x", "含有字符 \"\\\""},
      {"C:", "含有字符 \":\""},
      {"1.*", "含有字符 \"*\""},
      {"a?", "含有字符 \"?\""},
      {"a\"b", "含有字符 \"\"\""},
      {"<a", "含有字符 \"<\""},
      {"a>", "含有字符 \">\""},
      {"a|b", "含有字符 \"|\""},
      {"a\nb", "含有控制字符 0x0A"},
      {"a\tb", "含有控制字符 0x09"},
      {std::string("a\0b", 3), "含有控制字符 0x00"},
      {"a\x7f", "含有控制字符 0x7F"},
      {"1.0.", "以 \".\" 结尾"},
      {"1.0 ", "以空格结尾"},
      {"CON", "设备名"},
      {"con", "设备名"},
      {"Nul.txt", "设备名"},
      {"CON .log", "设备名"},
      {"COM1", "设备名"},
      {"lpt9.inf", "设备名"},
      {"COM\xC2\xB9", "设备名"},
      {"aux", "设备名"},
  };
  for (const auto& c : cases) {
    Error err = CheckFolderName(c.name, "类型");
    ASSERT_TRUE(err) << c.name;
    // rfind from position 0 matches only at the start, making this a prefix test.
    EXPECT_EQ(err.Text().rfind("类型 \"" + c.name + "\" 不能用作文件夹名：", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(c.why), std::string::npos) << err.Text();
  }
}

TEST(CheckFolderName, EmptyNameIsRefused) {
  Error err = CheckFolderName("", "版本");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "版本为空，不能用作文件夹名");
}

}  // namespace
}  // namespace tenvo::fileserver
