// One script download as the staging does it: what it logs while the file
// arrives, and the downloads it refuses before asking anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "migrate/update_check.h"
#include "util/identity.h"
#include "support/test_support.h"
#include "util/local_server.h"

namespace tenvo::migrate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The lines of the captured log whose message starts with prefix, in order.
std::vector<std::string> messages(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("\t" + prefix);
    if (at != std::string::npos) out.push_back(line.substr(at + 1));
  }
  return out;
}

TEST(HttpDownLoadTest, LogsTheStatusLineAtOnceAndProgressEveryFewSeconds) {
  tenvo::testing::ScratchDir dir;
  // 4,000 bytes in four pieces, two seconds apart.
  tenvo::testing::LocalServer server([](httplib::Server& s, tenvo::testing::LocalServer&) {
    s.Get("/scripts/1_slow.sql", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(4000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        std::string piece(1000, 'x');
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
  });
  tenvo::testing::LogCapture capture;
  const std::string url = server.URL("/scripts/1_slow.sql");
  ASSERT_TRUE(httpDownLoad(util::ServiceOptions(), "/db-migrate/sqls", url)) << capture.text();
  EXPECT_EQ(fs::file_size("db-migrate/sqls/1_slow.sql"), 4000u);

  const std::string log = capture.text();
  const size_t started = log.find("\tDownloading " + url + "...");
  const size_t status = log.find("\t  200 OK");
  const size_t firstProgress = log.find("\t  transferred ");
  const size_t saved = log.find("\tDownload saved to ./db-migrate/sqls/1_slow.sql ");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(status, std::string::npos) << log;
  ASSERT_NE(firstProgress, std::string::npos) << log;
  ASSERT_NE(saved, std::string::npos) << log;
  EXPECT_LT(started, status);
  EXPECT_LT(status, firstProgress);
  EXPECT_LT(firstProgress, saved);
  // Six seconds or more of transfer: a line at most every five seconds, never
  // one per piece of data.
  const std::vector<std::string> progress = messages(log, "  transferred ");
  EXPECT_GE(progress.size(), 1u);
  EXPECT_LE(progress.size(), 3u);
  const std::regex shape(R"(  transferred \d+ / 4000 bytes \(\d+\.\d\d%\))");
  for (const std::string& line : progress) EXPECT_TRUE(std::regex_search(line, shape)) << line;
}

TEST(HttpDownLoadTest, RefusesWhatCannotBeDownloaded) {
  tenvo::testing::ScratchDir dir;
  struct Case {
    std::string url, logged;
  } cases[] = {
      {"", "\t更新脚本下载路径为空！"},
      {"ftp://127.0.0.1/1.sql", "\t开始下载更新脚本时出错"},
      {"not a url", "\t开始下载更新脚本时出错"},
  };
  for (const Case& c : cases) {
    tenvo::testing::LogCapture capture;
    EXPECT_FALSE(httpDownLoad(util::ServiceOptions(), "/db-migrate/sqls", c.url)) << c.url;
    EXPECT_THAT(capture.text(), HasSubstr(c.logged)) << c.url;
    EXPECT_THAT(capture.text(), Not(HasSubstr("Downloading"))) << c.url;
  }
  EXPECT_TRUE(fs::is_empty("db-migrate/sqls"));
}

}  // namespace
}  // namespace tenvo::migrate
