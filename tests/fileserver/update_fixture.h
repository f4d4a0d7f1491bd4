// The setting of the package download and self-update tests: a shop database
// with client_app_version, the vendor simulator (package list, package files,
// the alert relay) started once per suite, the client identity and settings,
// and a wait for the threads and alerts the update work leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "db/config.h"
#include "fileserver/package_retries.h"
#include "migrate/background.h"
#include "support/client_app_version_table.h"
#include "support/shop_db_fixture.h"
#include "support/vendor_sim.h"
#include "util/alert.h"
#include "util/identity.h"

namespace tenvo::testing {

inline constexpr const char* kUpgradeChat = "10000000000000000001";
inline constexpr const char* kToken = "tok";

class UpdateTest : public ShopDbTest {
 protected:
  static void SetUpTestSuite() {
    simDir = std::filesystem::temp_directory_path() / ("update-test-vendorsim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(simDir);
    sim = new VendorSim();
    ASSERT_EQ(sim->Start(simDir, {"--token", kToken}), "");
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(simDir, ec);
  }

  void SetUp() override {
    ShopDbTest::SetUp();
    run(kClientAppVersionTableSql);
    // Every setting at its default (the bounds of downloads among them),
    // then the test's own.
    options = util::ServiceOptions();
    options.Settings.RestBaseURL = sim->Base();
    options.Settings.RestToken = kToken;
    options.Settings.UpgradeChatID = kUpgradeChat;
    options.Identity = {"T100", "S01", "", "Shop"};
    db::Config.SyncConfig.HTTPPort = ":1357";
    sim->Reset();
    // The waits after failed packages run on a clock the test moves.
    retryNow = fileserver::PackageRetries::Clock::now();
    fileserver::PackageRetries::Shared().Clear();
    fileserver::PackageRetries::Shared().SetClock([] { return retryNow; });
  }
  void TearDown() override {
    settle();
    fileserver::PackageRetries::Shared().SetClock(nullptr);
    fileserver::PackageRetries::Shared().Clear();
    ShopDbTest::TearDown();
  }
  // Moves the retry clock past the longest wait after a failed package.
  static void afterTheRetryWait() { retryNow += fileserver::PackageRetries::kLongestWait + std::chrono::seconds(1); }

  // Waits for the threads the update work started and for their alerts.
  static void settle() {
    ASSERT_TRUE(migrate::WaitBackground(std::chrono::seconds(60)));
    for (int i = 0; i < 3000 && util::AlertsInFlight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The alert texts received, oldest first; each went to the upgrade chat.
  static std::vector<std::string> alerts() {
    std::vector<std::string> out;
    for (const auto& a : sim->Alerts()) {
      EXPECT_EQ(a.value("chatID", ""), kUpgradeChat);
      out.push_back(a.value("content", ""));
    }
    return out;
  }

  // The paths of the requests the simulator received whose path starts with
  // prefix, oldest first.
  static std::vector<std::string> requestPaths(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : sim->Requests()) {
      const std::string path = r.value("path", "");
      if (path.rfind(prefix, 0) == 0) out.push_back(path);
    }
    return out;
  }

  // Replaces the simulator's package list.
  static void packages(const std::vector<nlohmann::json>& list) {
    auto [status, body] = sim->Post("/sim/packages", nlohmann::json(list).dump());
    ASSERT_EQ(status, 200) << body;
  }

  // The level of the first log line whose message starts with text ("info",
  // "error"), or "" when no line does.
  static std::string levelOf(const std::string& log, const std::string& text) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      const size_t caller = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
      if (caller == std::string::npos || line.compare(caller + 1, text.size(), text) != 0) continue;
      const size_t level = line.find('\t') + 1;
      return line.substr(level, line.find('\t', level) - level);
    }
    return "";
  }

  // The first value of the query's first row, as text.
  std::string value(const std::string& sql) {
    auto [t, err] = db::QueryAll(*shop, sql);
    EXPECT_FALSE(err) << err.Text() << "\n" << sql;
    return t.rows.empty() || t.rows[0].empty() ? "" : db::AsText(t.rows[0][0]);
  }

  // What the update work is given: the simulator's address and token, the
  // upgrade chat, client "Shop" of tenant "T100", shop "S01".
  util::ServiceOptions options;

  static inline std::filesystem::path simDir;
  static inline fileserver::PackageRetries::Clock::time_point retryNow{};
  static inline VendorSim* sim = nullptr;
};

}  // namespace tenvo::testing
