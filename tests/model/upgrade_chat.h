// The upgrade chat of the version and package records, for the model tests:
// vendor-sim as the alert relay, the process-wide settings and identity that
// alert texts are made of set for the test and put back afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/config.h"
#include "support/vendor_sim.h"
#include "util/alert.h"
#include "util/identity.h"
#include "util/settings.h"

namespace tenvo::model::testing {

inline constexpr const char* kUpgradeChat = "20000000000000000001";

class UpgradeChat {
 public:
  UpgradeChat() : settings_(util::AppSettings), config_(db::Config) {
    shortName_ = util::ClientShortName;
    tenant_ = util::CurTenantCode;
    shop_ = util::CurShopID;
  }
  ~UpgradeChat() {
    // Alerts still on their way go to the relay about to stop; let them end.
    waitForAlertsSent();
    util::AppSettings = settings_;
    db::Config = config_;
    util::ClientShortName = shortName_;
    util::CurTenantCode = tenant_;
    util::CurShopID = shop_;
  }

  // Starts the relay in cwd and points the settings at it: upgrade chat
  // kUpgradeChat, client "东城" of tenant "T100", shop "S01", listen address ":1357".
  std::string Start(const std::filesystem::path& cwd) {
    std::string err = sim.Start(cwd);
    if (!err.empty()) return err;
    util::AppSettings.RestBaseURL = sim.Base();
    util::AppSettings.UpgradeChatID = kUpgradeChat;
    util::ClientShortName = "东城";
    util::CurTenantCode = "T100";
    util::CurShopID = "S01";
    db::Config.SyncConfig.HTTPPort = ":1357";
    return "";
  }

  static bool waitForAlertsSent() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (util::AlertsInFlight() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The contents of the alerts the relay received once every alert raised so
  // far has been sent (alerts travel on threads of their own), oldest first.
  // Each must be addressed to the upgrade chat.
  std::vector<std::string> Received() {
    EXPECT_TRUE(waitForAlertsSent()) << "alerts still on their way after 20 s";
    std::vector<std::string> out;
    for (const nlohmann::json& a : sim.Alerts()) {
      EXPECT_EQ(a.value("chatID", ""), kUpgradeChat);
      out.push_back(a.value("content", ""));
    }
    return out;
  }

  tenvo::testing::VendorSim sim;

 private:
  util::Settings settings_;
  db::ConfigRecord config_;
  std::string shortName_, tenant_, shop_;
};

}  // namespace tenvo::model::testing
