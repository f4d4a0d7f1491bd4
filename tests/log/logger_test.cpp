#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "log/logfile.h"
#include "log/logger.h"
#include "support/test_support.h"
#include "util/error.h"

namespace tenvo::log {
namespace {

using ::testing::HasSubstr;
using tenvo::testing::LogCapture;
using tenvo::testing::ReadFile;
using tenvo::testing::ScratchDir;

#ifdef _WIN32
// The C runtime's environment, the one its local-time functions read TZ from.
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(LoggerLayout, InfoLineHasTimeLevelCallerMessageAndFields) {
  LogCapture capture;
  const int line = __LINE__ + 1;
  Logger.info("同步完成", {{"错误", "a \"quoted\"\nline\t\x01"}, {"数量", 3}, {"表名", "T_商品"}});
  const std::string text = capture.text();
  // std::regex rather than GoogleTest's matcher, whose Windows form knows only
  // a few simple patterns.
  const std::regex stamp(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{4})\t)");
  EXPECT_TRUE(std::regex_search(text, stamp)) << text;
  const std::string rest = text.substr(text.find('\t'));
  EXPECT_EQ(rest, "\tinfo\tlog/logger_test.cpp:" + std::to_string(line) +
                      "\t同步完成\t{\"错误\": \"a \\\"quoted\\\"\\nline\\t\\u0001\", \"数量\": 3, "
                      "\"表名\": \"T_商品\"}\n");
}

TEST(LoggerLayout, NoFieldsMeansNoJsonAndErrorCarriesStackTrace) {
  LogCapture capture;
  Logger.info("plain");
  Logger.error("失败了", {{"错误", Error::New("boom")}});
  const std::string text = capture.text();
  auto firstEnd = text.find('\n');
  EXPECT_THAT(text.substr(0, firstEnd), ::testing::EndsWith("\tplain"));
  const std::string second = text.substr(firstEnd + 1);
  EXPECT_THAT(second, HasSubstr("\terror\tlog/logger_test.cpp:"));
  EXPECT_THAT(second, HasSubstr("\t失败了\t{\"错误\": \"boom\"}\n\t"));  // trace on the next lines
  // The trace starts at the caller: the logger's own frames are left out.
#ifndef _WIN32
  // (The Windows cross-check's traces are addresses: wine's debug-help
  // library reads no DWARF 5.)
  EXPECT_THAT(second, HasSubstr("testing::TestInfo::Run"));
#endif
  EXPECT_THAT(second, Not(HasSubstr("StructuredLogger")));
}

// The trace starts at the logger's caller whatever sits above the logger's
// own frames (a sanitizer's interceptor, the capture itself).
TEST(LoggerLayout, StackTraceLeavesOutTheLoggersFramesByName) {
  using F = platform::StackFrame;
  const F interceptor{"__interceptor_backtrace", "\tinterceptor"};
  const F capture{"tenvo::platform::CaptureStack()", "\tcapture"};
  const F write{"tenvo::log::StructuredLogger::write(spdlog::level::level_enum)", "\twrite"};
  const F error{"tenvo::log::StructuredLogger::error(std::basic_string_view<char>)", "\terror"};
  const F caller{"tenvo::db::loadIni(std::string const&)", "\tcaller"};
  const F unnamed{"", "\t0x4242"};
  struct Case {
    const char* name;
    std::vector<F> frames;
    std::string want;
  } cases[] = {
      {"plain", {capture, write, error, caller, unnamed}, "\tcaller\n\t0x4242"},
      {"interceptor on top", {interceptor, capture, write, error, caller}, "\tcaller"},
      {"write inlined", {capture, error, caller}, "\tcaller"},
      {"no names at all: everything", {unnamed, unnamed}, "\t0x4242\n\t0x4242"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatStackTrace(c.frames), c.want) << c.name;
}

TEST(LoggerLayout, InvalidUtf8InFieldsBecomesReplacementCharacter) {
  EXPECT_EQ(FormatFields({{"k", std::string("a\xff" "b")}}), "{\"k\": \"a\xEF\xBF\xBD" "b\"}");
}

TEST(LoggerLayout, TimeZoneOffsetAndUtc) {
  // 2019-03-05T06:07:09.123Z
  auto t = std::chrono::system_clock::from_time_t(1551766029) + std::chrono::milliseconds(123);
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"CST-8", "2019-03-05T14:07:09.123+0800"},
      {"UTC0", "2019-03-05T06:07:09.123Z"},
      {"EST5", "2019-03-05T01:07:09.123-0500"},
      {"IST-5:30", "2019-03-05T11:37:09.123+0530"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatTime(t), c.want) << c.tz;
  }
}

TEST(LoggerLayout, CallerIsLastFolderAndFile) {
  EXPECT_EQ(FormatCaller("/work/main/src/db/config.cpp", 42), "db/config.cpp:42");
  EXPECT_EQ(FormatCaller("C:\\build\\src\\util\\alert.cpp", 7), "util/alert.cpp:7");
  EXPECT_EQ(FormatCaller("main.cpp", 1), "main.cpp:1");
}

TEST(LoggerFile, InitCreatesFolderAndAppendsAcrossStarts) {
  ScratchDir dir;
  InitLogger(false);
  Logger.info("first start");
  InitLogger(false);
  Logger.info("second start");
  Logger.setSink(nullptr);

  char date[16];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y%m%d", std::localtime(&now));
  EXPECT_EQ(GetLogFileFullPath(), std::string("synclogs/log") + date + ".log");
  const std::string text = ReadFile(GetLogFileFullPath());
  EXPECT_THAT(text, HasSubstr("\tfirst start\n"));
  EXPECT_THAT(text, HasSubstr("\tsecond start\n"));
}

#ifdef _WIN32
// On Windows GoogleTest runs a death test's statement in a new process that
// runs the test from its start, so the child has a scratch folder of its own.
// The first process names its folder here and the child logs into that one.
constexpr char kDeathTestDirVar[] = "TENVO_DEATH_TEST_DIR";
#endif

void useFirstScratchDir(const ScratchDir& dir) {
#ifdef _WIN32
  if (const char* first = std::getenv(kDeathTestDirVar)) {
    std::filesystem::current_path(first);
  } else {
    _putenv_s(kDeathTestDirVar, dir.path().string().c_str());
  }
#else
  (void)dir;  // a forked child shares the folder already
#endif
}

TEST(LoggerFileDeathTest, FatalIsWrittenThenExitsWithStatusOne) {
  ScratchDir dir;
  useFirstScratchDir(dir);
  EXPECT_EXIT(
      {
        InitLogger(false);
        Logger.fatal("连接不到本地数据库服务器: boom");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string text = ReadFile(GetLogFileFullPath());
  EXPECT_THAT(text, HasSubstr("\tfatal\tlog/logger_test.cpp:"));
  EXPECT_THAT(text, HasSubstr("\t连接不到本地数据库服务器: boom\n\t"));
}

TEST(LoggerFileDeathTest, UnopenableLogFileEndsTheProcess) {
  ScratchDir dir;
  std::filesystem::create_directories(GetLogFileFullPath());  // a folder where the file should be
  EXPECT_EXIT(InitLogger(false), ::testing::ExitedWithCode(1), "init logger error: ");
}

TEST(LoggerFileDeathTest, DebugLogsGoToStandardOutput) {
  ScratchDir dir;
  EXPECT_EXIT(
      {
        InitLogger(true);
        Logger.info("to stdout");
        std::fflush(stdout);
        std::exit(std::filesystem::exists(GetLogFileFullPath()) ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tenvo::log
