#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "log/logfile.h"
#include "support/test_support.h"

namespace tenvo::log {
namespace {

namespace fs = std::filesystem;
using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// A file of exactly `size` bytes made of 100-byte lines (the last one shorter).
std::string filler(size_t size) {
  std::string out;
  while (out.size() < size) {
    std::string l(std::min<size_t>(99, size - out.size() - 1), 'p');
    out += l + "\n";
  }
  return out;
}

TEST(GetLastLines, SegmentRules) {
  // Around the 8192-byte boundaries: a line L of 29 'L's starts 12 bytes before
  // the boundary at 8192, so the two blocks each hold a part of it.
  const std::string crossing = filler(8180) + std::string(29, 'L') + "\nend\n";
  ASSERT_EQ(crossing.size(), 8214u);
  const std::string exact = filler(8192);

  struct Case {
    std::string name;
    std::string content;
    int64_t count;
    std::string want;
  } cases[] = {
      {"empty file", "", 500, ""},
      {"whole small file", "a\nb\n", 500, "a\nb\n"},
      {"final empty segment counts", "a\nb\nc\n", 2, "c\n"},
      {"no final line feed", "a\nb\nc", 1, "c"},
      {"500 segments hold 499 lines", lines(1, 600), 500, lines(102, 600)},
      {"NUL bytes at segment starts are dropped", std::string("\0\0abc\nx\n\0\0", 10), 500,
       "abc\nx\n"},
      {"multiple of 8192: the last full block first", exact, 500, exact},
      {"crossing line: only the half in the last block", crossing, 3,
       std::string(17, 'L') + "\nend\n"},
      {"crossing line counts twice and comes back whole", crossing, 4,
       std::string(29, 'L') + "\nend\n"},
      {"five blocks, all within the count", filler(40000), 500, filler(40000)},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    WriteFile(GetLogFileFullPath(), c.content);
    EXPECT_EQ(GetLastLines(c.count), c.want) << c.name;
  }
}

TEST(GetLastLines, LongFileReturnsExactlyTheLastSegments) {
  ScratchDir dir;
  // 3000 lines of 10 bytes: 30000 bytes, blocks do not fall on line ends.
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09d\n", i);
    content += buf;
  }
  WriteFile(GetLogFileFullPath(), content);
  const std::string tail = GetLastLines(100);
  // 30000 % 8192 = 5424 bytes in the last block: 543 segments, enough for 100.
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail, content.substr(content.size() - 99 * 10));
}

TEST(GetLastLines, MissingFileGivesEmptyText) {
  ScratchDir dir;
  EXPECT_EQ(GetLastLines(500), "");
}

TEST(ClearLogsBeforeDay, DeletesOldFilesWhateverTheNameAndKeepsFolders) {
  ScratchDir dir;
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, int hoursOld) {
    WriteFile(fs::path(LogSavePath) / name, "x");
    fs::last_write_time(fs::path(LogSavePath) / name, now - std::chrono::hours(hoursOld));
  };
  make("log20190301.log", 73);
  make("notes.txt", 100);
  make("log20190302.log", 71);
  make("fresh.log", 0);
  fs::create_directories(fs::path(LogSavePath) / "old-folder");
  fs::last_write_time(fs::path(LogSavePath) / "old-folder", now - std::chrono::hours(200));

  ClearLogsBeforeDay();

  EXPECT_FALSE(fs::exists("synclogs/log20190301.log"));
  EXPECT_FALSE(fs::exists("synclogs/notes.txt"));
  EXPECT_TRUE(fs::exists("synclogs/log20190302.log"));
  EXPECT_TRUE(fs::exists("synclogs/fresh.log"));
  EXPECT_TRUE(fs::is_directory("synclogs/old-folder"));
}

TEST(ClearLogsBeforeDay, MissingFolderIsFine) {
  ScratchDir dir;
  ClearLogsBeforeDay();
  EXPECT_FALSE(fs::exists("synclogs"));
}

}  // namespace
}  // namespace tenvo::log
