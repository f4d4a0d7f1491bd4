#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "log/logfile.h"
#include "support/test_support.h"

namespace tenvo::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tenvo::testing::LogCapture;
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
      // A block of NUL bytes alone adds no segment, but counts as read: at
      // most `count` blocks are read, so a log of NUL bytes costs little.
      {"NUL blocks are passed over within the count", "text\n" + std::string(3 * 8192, '\0'), 4,
       "text\n"},
      {"no more than `count` blocks are read", "text\n" + std::string(3 * 8192, '\0'), 3, ""},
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

// A writer appends numbered lines while "/logs" reads: every answer is one
// stretch of the file in order, never a line twice or out of place.
TEST(GetLastLines, ConsistentTailWhileTheLogGrows) {
  ScratchDir dir;
  WriteFile(GetLogFileFullPath(), "");
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    FILE* f = std::fopen(GetLogFileFullPath().c_str(), "ab");
    char line[64];
    for (int i = 0; !done; ++i) {
      // Lines of varying length, so that block ends fall anywhere in them.
      std::snprintf(line, sizeof line, "%09d %.*s\n", i, i % 40, "........................................");
      std::fputs(line, f);
      std::fflush(f);
      written = i + 1;
    }
    std::fclose(f);
  });
  while (written < 2000) std::this_thread::yield();
  for (int round = 0; round < 200; ++round) {
    const int before = written;
    const std::string tail = GetLastLines(500);
    // Whole lines only: the first may be a block's partial start, the last
    // may still be in writing.
    std::vector<int> numbers;
    size_t start = tail.find('\n') + 1;
    for (size_t nl; (nl = tail.find('\n', start)) != std::string::npos; start = nl + 1) {
      numbers.push_back(std::stoi(tail.substr(start, 9)));
    }
    ASSERT_GT(numbers.size(), 100u) << round;
    for (size_t i = 1; i < numbers.size(); ++i) {
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "round " << round << " at line " << i;
    }
    EXPECT_GE(numbers.back(), before - 1) << round;  // the tail of the file as it was at the start
  }
  done = true;
  writer.join();
}

TEST(GetLastLines, MissingFileGivesEmptyText) {
  ScratchDir dir;
  EXPECT_EQ(GetLastLines(500), "");
}

// Sets a folder's modification time to `age` ago. The C runtime behind
// std::filesystem on Windows cannot open a folder to set its times; the
// Windows call can, given backup semantics.
void ageFolder(const fs::path& folder, std::chrono::hours age) {
#ifdef _WIN32
  HANDLE h = CreateFileW(folder.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot open " << folder.string() << ": " << GetLastError();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= static_cast<ULONGLONG>(age.count()) * 3600ULL * 10000000ULL;  // 100 ns units
  FILETIME then{t.LowPart, t.HighPart};
  const BOOL set = SetFileTime(h, nullptr, nullptr, &then);
  const DWORD failure = GetLastError();
  CloseHandle(h);
  ASSERT_TRUE(set) << "cannot set the time of " << folder.string() << ": " << failure;
#else
  fs::last_write_time(folder, fs::file_time_type::clock::now() - age);
#endif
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
  ageFolder(fs::path(LogSavePath) / "old-folder", std::chrono::hours(200));

  ClearLogsBeforeDay();

  EXPECT_FALSE(fs::exists("synclogs/log20190301.log"));
  EXPECT_FALSE(fs::exists("synclogs/notes.txt"));
  EXPECT_TRUE(fs::exists("synclogs/log20190302.log"));
  EXPECT_TRUE(fs::exists("synclogs/fresh.log"));
  EXPECT_TRUE(fs::is_directory("synclogs/old-folder"));
}

// Only plain files inside the real synclogs folder are deleted: a synclogs
// that is a link is left alone (and logged), and so are links inside it.
TEST(ClearLogsBeforeDay, LinksAreLeftAlone) {
  ScratchDir dir;
  LogCapture log;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(100);
  auto makeOld = [&](const fs::path& p) {
    WriteFile(p, "keep me");
    fs::last_write_time(p, old);
  };

  makeOld("elsewhere/important.dat");
  std::error_code linked;
  fs::create_directory_symlink(fs::absolute("elsewhere"), "synclogs", linked);
  // Windows makes links only for administrators or in developer mode, wine not at all.
  if (linked) GTEST_SKIP() << "this system makes no symbolic links: " << linked.message();
  ClearLogsBeforeDay();
  EXPECT_TRUE(fs::exists("elsewhere/important.dat"));
  EXPECT_THAT(log.text(), HasSubstr("\terror\tlog/logfile.cpp:"));
  EXPECT_THAT(log.text(), HasSubstr("\t日志目录不是普通文件夹（可能是链接），不清理旧日志：synclogs\n"));

  fs::remove("synclogs");
  makeOld("synclogs/log20190301.log");
  fs::create_symlink(fs::absolute("elsewhere/important.dat"), "synclogs/link.log");
  ClearLogsBeforeDay();
  EXPECT_FALSE(fs::exists("synclogs/log20190301.log"));
  EXPECT_TRUE(fs::is_symlink("synclogs/link.log"));
  EXPECT_TRUE(fs::exists("elsewhere/important.dat"));
}

TEST(ClearLogsBeforeDay, MissingFolderIsFine) {
  ScratchDir dir;
  ClearLogsBeforeDay();
  EXPECT_FALSE(fs::exists("synclogs"));
}

}  // namespace
}  // namespace tenvo::log
