// Opening files for reading on Windows: paths are UTF-8 text turned into wide
// paths, and the system's error texts reach the (UTF-8) log as UTF-8 whatever
// the language of the Windows installation. Runs in the Windows cross-check.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace tenvo::platform {
namespace {

namespace fs = std::filesystem;

bool validUtf8(const std::string& s) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                             nullptr, 0) > 0;
}

TEST(RegularFileWindowsTest, ChineseNamesOpenAndReadWhole) {
  testing::ScratchDir dir;
  const fs::path folder = PathFromUtf8("门店日志");
  fs::create_directory(folder);
  testing::WriteFile(folder / PathFromUtf8("今天.log"), "第一行\n");

  std::string error;
  auto file = RegularFile::Open(PathFromUtf8("门店日志/今天.log"), error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_EQ(file->size(), 10u);
  const std::string real = PathToUtf8(file->realPath());
  EXPECT_TRUE(real.ends_with("\\门店日志\\今天.log")) << real;
  EXPECT_EQ(real.rfind("\\\\?\\", 0), std::string::npos) << real;

  char buf[32];
  ASSERT_EQ(file->ReadAt(0, buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "第一行\n");
  EXPECT_EQ(file->ReadAt(10, buf, sizeof buf), 0);
}

// The text after the path must be one line of valid UTF-8. Asked for in
// Chinese, where Windows has the Chinese texts installed (wine answers in
// English). A folder cannot be opened as a file: Windows refuses it already
// at opening, as access denied.
TEST(RegularFileWindowsTest, ErrorsNameThePathAndTheSystemTextInUtf8) {
  testing::ScratchDir dir;
  fs::create_directory(PathFromUtf8("目录"));
  const LANGID before = GetThreadUILanguage();
  SetThreadUILanguage(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));

  std::string missing;
  EXPECT_EQ(RegularFile::Open(PathFromUtf8("缺少.txt"), missing), nullptr);
  std::string folder;
  EXPECT_EQ(RegularFile::Open(PathFromUtf8("目录"), folder), nullptr);
  SetThreadUILanguage(before);

  const std::string prefix = "open 缺少.txt: ";
  ASSERT_EQ(missing.rfind(prefix, 0), 0u) << missing;
  const std::string text = missing.substr(prefix.size());
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(validUtf8(text)) << text;
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;

  EXPECT_EQ(folder.rfind("open 目录: ", 0), 0u) << folder;
}

}  // namespace
}  // namespace tenvo::platform
#endif
