/*
 * Checks the INI reader twice over: ParseIni on text held in memory, and ParseIniFile on real
 * files in a scratch directory. Both hand each pair to a callback and report the number of the
 * first bad line, 0 when there is none. The in-memory cases go through one helper that turns the
 * callbacks into a string, so order, section and value are compared together. The file cases add
 * what only a file can bring: errors, the size limit and a non-ASCII path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/ini_file.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace tenvo::db {
namespace {

using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

// Every pair the reader reports, one "[section] name=value" per line, and the
// first bad line.
struct Read {
  std::string pairs;
  int badLine = 0;
};

// The callback records a pair before it answers, so a pair named "refused" still shows up in pairs
// while its false return makes ParseIni count the line as bad.
Read readIni(std::string_view text) {
  Read out;
  out.badLine = ParseIni(text, [&out](std::string_view section, std::string_view name, std::string_view value) {
    out.pairs += "[" + std::string(section) + "] " + std::string(name) + "=" + std::string(value) + "\n";
    return name != "refused";
  });
  return out;
}

TEST(ParseIni, TheRulesOfTheFrontEndsFiles) {
  const std::string longValue(5000, 'h');
  struct Case {
    std::string name;
    std::string text;
    std::string pairs;
    int badLine;
  } cases[] = {
      {"pairs, sections, trimming", "a=1\n[DataBase]\n  File = h,1:db  \r\nUserName:u\n",
       "[] a=1\n[DataBase] File=h,1:db\n[DataBase] UserName=u\n", 0},
      {"comments, inline only after white space", "; c\n# c\n[S]\nk=v ;note\nk2=v;not a note\n",
       "[S] k=v\n[S] k2=v;not a note\n", 0},
      {"byte order mark, no final line feed", "\xEF\xBB\xBF[S]\nk=v", "[S] k=v\n", 0},
      {"indented line continues the pair", "[S]\nk=first\n  second\n", "[S] k=first\n[S] k=second\n", 0},
      {"a line of any length", "[S]\nk=" + longValue + "\nafter=1\n",
       "[S] k=" + longValue + "\n[S] after=1\n", 0},
      {"NUL ends the line's text", std::string("[S]\nk=ab\0cd\nz=1\n", 16), "[S] k=ab\n[S] z=1\n", 0},
      {"first bad line, reading goes on", "[S]\nno pair here\n[broken\nk=v\n", "[S] k=v\n", 2},
      {"refused pair is a bad line", "[S]\nok=1\nrefused=1\n", "[S] ok=1\n[S] refused=1\n", 3},
      {"long section names are cut at 49 bytes", "[" + std::string(60, 's') + "]\nk=v\n",
       "[" + std::string(49, 's') + "] k=v\n", 0},
  };
  // The NUL case gives its length, 16, because a plain literal would end at the embedded NUL and
  // lose the z=1 line that proves reading goes on.
  for (const Case& c : cases) {
    Read got = readIni(c.text);
    EXPECT_EQ(got.pairs, c.pairs) << c.name;
    EXPECT_EQ(got.badLine, c.badLine) << c.name;
  }
}

TEST(ParseIniFile, UnreadableAndOversizedFiles) {
  ScratchDir dir;
  auto noop = [](std::string_view, std::string_view, std::string_view) { return true; };
  EXPECT_EQ(ParseIniFile("missing.ini", noop).err.Text(), "open missing.ini: No such file or directory");
  // The value alone is as long as the limit, so the section line, "k=" and the line feeds push the
  // file 7 bytes over it.
  WriteFile("big.ini", "[S]\nk=" + std::string(kMaxIniFileBytes, 'x') + "\n");
  EXPECT_EQ(ParseIniFile("big.ini", noop).err.Text(), "big.ini: larger than 1048576 bytes");
  // A malformed line is not an error of the file: err stays empty and only badLine tells of it,
  // here 3 for "bad".
  WriteFile("ok.ini", "[S]\nk=v\nbad\n");
  auto [badLine, err] = ParseIniFile("ok.ini", noop);
  EXPECT_FALSE(err);
  EXPECT_EQ(badLine, 3);
}

// The path is UTF-8 text; on Windows it must not go through the ANSI code page.
TEST(ParseIniFile, PathWithChineseFolder) {
  ScratchDir dir;
  const std::filesystem::path folder = platform::PathFromUtf8("前台收银");
  std::filesystem::create_directories(folder);
  WriteFile(folder / "System.ini", "[DataBase]\nUserName=u\n");
  std::string pairs;
  auto [badLine, err] = ParseIniFile("前台收银/System.ini", [&](std::string_view section, std::string_view name,
                                                                std::string_view value) {
    pairs += std::string(section) + "." + std::string(name) + "=" + std::string(value) + "\n";
    return true;
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(badLine, 0);
  EXPECT_EQ(pairs, "DataBase.UserName=u\n");
}

}  // namespace
}  // namespace tenvo::db
