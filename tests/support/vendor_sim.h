// The vendor REST simulator for tests: vendor-sim started as a child process
// in a folder the test owns, its ready line read, and small helpers over its
// admin paths (alerts and requests received, faults, batches, packages).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/locations.h"
#include "support/test_support.h"

namespace tenvo::testing {

class VendorSim {
 public:
  // Starts vendor-sim in cwd with args (besides "--port 0") and waits for its
  // ready line. Empty on success, else what went wrong.
  std::string Start(const std::filesystem::path& cwd, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--port", "0"});
    proc_ = std::make_unique<Process>(VendorSimBinary(), args, cwd);
    const std::regex ready(R"(^vendor-sim listening on 127\.0\.0\.1:(\d+)\n)");
    for (int i = 0; i < 1000; ++i) {
      std::smatch m;
      const std::string out = proc_->Stdout();
      if (std::regex_search(out, m, ready)) {
        port_ = std::stoi(m[1]);
        return "";
      }
      if (!proc_->Running()) return "vendor-sim ended: " + proc_->Stderr();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "vendor-sim did not get ready: " + proc_->Stderr();
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", the base of every URL its replies hand out.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *proc_; }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    return c;
  }

  // GET of an admin path, as JSON.
  nlohmann::json Admin(const std::string& path) {
    auto res = Client().Get(path.c_str());
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET " << path << " failed";
      return nlohmann::json();
    }
    return nlohmann::json::parse(res->body);
  }
  nlohmann::json Alerts() { return Admin("/sim/alerts"); }
  nlohmann::json Requests() { return Admin("/sim/requests"); }

  // POST of an admin path with the body as given: the answer's status and
  // body, or 0 when none came.
  std::pair<int, std::string> Post(const std::string& path, const std::string& body) {
    auto res = Client().Post(path.c_str(), body, "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  // Sets faults per path: {"/api/sql/download": {"status": 500}}.
  void Faults(const nlohmann::json& faults) {
    auto [status, body] = Post("/sim/faults", faults.dump());
    EXPECT_EQ(status, 200) << body;
  }

  void Reset() { EXPECT_EQ(Post("/sim/reset", "").first, 200); }

  // Lets the answers held by a "hold" fault go out.
  void Release() { EXPECT_EQ(Post("/sim/release", "").first, 200); }

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace tenvo::testing
