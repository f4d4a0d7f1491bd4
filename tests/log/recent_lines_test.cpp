// The lines kept in memory for "/logs" in debug runs: their bounds, the
// logger's layout, and adding from several threads while reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "log/recent_lines.h"

namespace tenvo::log {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Each case builds a fresh store with its own bounds, adds its texts in order and compares what
// Last returns. A count above what is kept returns all of it, and text added without a final line
// feed comes back with one.
TEST(RecentLines, KeepsTheLastLinesWithinBothBounds) {
  struct Case {
    const char* name;
    size_t maxLines, maxBytes;
    std::vector<std::string> added;
    int64_t count;
    std::string want;
  };
  // The byte bound counts text without line feeds: with 5 bytes allowed, "aa", "bb" and "cc" make
  // 6, so "aa" goes and 4 remain, though the result with its feeds is 6 bytes long.
  const Case cases[] = {
      {"split at line feeds", 10, 100, {"a\nb\n", "c"}, 10, "a\nb\nc\n"},
      {"fewer asked for", 10, 100, {"a\nb\nc\n"}, 2, "b\nc\n"},
      {"none asked for", 10, 100, {"a\n"}, 0, ""},
      {"line bound drops the oldest", 2, 100, {"a\n", "b\n", "c\n"}, 10, "b\nc\n"},
      {"byte bound drops the oldest", 10, 5, {"aa\n", "bb\n", "cc\n"}, 10, "bb\ncc\n"},
      {"a line beyond the byte bound is cut", 10, 4, {"x\n", "123456789\n"}, 10, "1234\n"},
      {"empty lines count", 2, 100, {"a\n\n\n"}, 10, "\n\n"},
  };
  for (const Case& c : cases) {
    RecentLines lines(c.maxLines, c.maxBytes);
    for (const std::string& text : c.added) lines.Add(text);
    EXPECT_EQ(lines.Last(c.count), c.want) << c.name;
  }
}

TEST(RecentLines, ThreadsAddWhileOthersRead) {
  RecentLines lines(50, 50 * 40);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // The pattern also matches empty text, because the reader may ask before the first line is
      // added.
      const std::string text = lines.Last(50);
      // Whole lines only: every one is a complete "t<k> line <i>".
      EXPECT_TRUE(std::regex_match(text, std::regex("(t[0-9] line [0-9]+\n)*"))) << text;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&lines, t] {
      for (int i = 0; i < 2000; ++i) lines.Add("t" + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  // The writers are joined before stop is set, so the reader keeps reading until the last line is
  // in.
  for (std::thread& w : writers) w.join();
  stop = true;
  reader.join();
  const std::string last = lines.Last(1000);
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 50);
}

// The sink keeps the lines as the log lays them out, stack traces included.
TEST(RecentLinesSink, KeepsEntriesInTheLogLayout) {
  Logger.setSink(RecentLinesSink());
  Logger.info("最近的一行", {{"表", "T_GOODS"}});
  Logger.error("出错了");
  // Detaches the sink before reading, so nothing logged later through the global logger lands in
  // it.
  Logger.setSink(nullptr);
  const std::string kept = GetRecentLines(kRecentLinesKept);
  std::vector<std::string> lines;
  for (size_t from = 0, nl; (nl = kept.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(kept.substr(from, nl - from));
  }
  ASSERT_GE(lines.size(), 2u);
  // Searches by text, since the store is reached through a free function and may already hold
  // other entries.
  auto info = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("最近的一行") != std::string::npos; });
  ASSERT_NE(info, lines.end());
  EXPECT_TRUE(std::regex_match(
      *info, std::regex(R"(\S+\tinfo\tlog/recent_lines_test\.cpp:[0-9]+\t最近的一行\t\{"表": "T_GOODS"\})")))
      << *info;
  ASSERT_NE(info + 1, lines.end());
  EXPECT_THAT(*(info + 1), HasSubstr("\terror\t"));
  EXPECT_THAT(*(info + 1), EndsWith("\t出错了"));
  // The distance counts the info line and the error line, so more than 2 means at least one trace
  // line.
  EXPECT_GT(lines.end() - info, 2);  // the stack trace's lines follow
}

}  // namespace
}  // namespace tenvo::log
