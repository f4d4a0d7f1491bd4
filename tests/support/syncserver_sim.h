// The sync-server simulator for tests: test certificates made with the
// openssl command line, and syncserver-sim started as a child process with
// its admin endpoint (calls received, injected faults).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/locations.h"
#include "support/test_support.h"

namespace tenvo::testing {

namespace fs = std::filesystem;

// A folder below the system's temporary folder, removed with the object.
// Unlike ScratchDir it leaves the working directory alone, so it can live as
// long as a whole test suite.
class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    do {
      path_ = fs::temp_directory_path() / ("tenvo-rpc-" + std::to_string(rd()));
    } while (!fs::create_directory(path_));
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Certificates for the tests, made at set-up and never kept:
//   ca.pem                  the test CA, the client's only trusted root
//   sync.pem/.key           server certificate for the name "sync" (by the CA)
//   localhost.pem/.key      server certificate for "localhost" only (by the CA)
//   stranger.pem/.key       server certificate for "sync" by another CA
class TestCerts {
 public:
  TestCerts() { err_ = make(); }

  // Made once per test binary.
  static const TestCerts& Get() {
    static TestCerts certs;
    return certs;
  }

  const std::string& Error() const { return err_; }
  fs::path File(const std::string& name) const { return dir_.path() / name; }

 private:
  static std::string openssl() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      fs::path candidate = fs::path(dirs.substr(start, end - start)) / "openssl";
      if (fs::exists(candidate)) return candidate.string();
      start = end + 1;
    }
    return "";
  }

  std::string run(const std::string& bin, const std::vector<std::string>& args) {
    Process p(bin, args, dir_.path());
    const int status = p.Wait(60000);
    if (status != 0) return "openssl " + args[0] + " failed (" + std::to_string(status) + "): " + p.Stderr();
    return "";
  }

  // A CA: self-signed, with the CA extensions of openssl's default config.
  std::string makeCA(const std::string& name) {
    return run(bin_, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
                      "/CN=tenvo test " + name});
  }

  // A server certificate with the given subjectAltName, signed by the CA.
  std::string makeServer(const std::string& name, const std::string& ca, const std::string& san) {
    WriteFile(dir_.path() / (name + ".ext"),
                              "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    std::string e = run(bin_, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                               name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    if (!e.empty()) return e;
    return run(bin_, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                      "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
  }

  std::string make() {
    bin_ = openssl();
    if (bin_.empty()) return "the openssl command is not on PATH";
    for (const std::string& step : {makeCA("ca"), makeServer("sync", "ca", "DNS:sync"),
                                    makeServer("localhost", "ca", "DNS:localhost,IP:127.0.0.1"), makeCA("otherca"),
                                    makeServer("stranger", "otherca", "DNS:sync")}) {
      if (!step.empty()) return step;
    }
    return "";
  }

  TempFolder dir_;
  std::string bin_;
  std::string err_;
};

// syncserver-sim as a child process, with a central database in its own
// folder (set up from the simulator's fixture schema).
class Simulator {
 public:
  // Starts the simulator with the named server certificate ("sync",
  // "localhost", "stranger") and waits for its ready line. Empty on success,
  // else what went wrong.
  std::string Start(const std::string& cert = "sync", std::vector<std::string> extra = {}) {
    const TestCerts& certs = TestCerts::Get();
    if (!certs.Error().empty()) return certs.Error();
    std::vector<std::string> args = {"--port",  "0",
                                     "--admin-port", "0",
                                     "--cert",  certs.File(cert + ".pem").string(),
                                     "--key",   certs.File(cert + ".key").string(),
                                     "--db",    DbPath(),
                                     "--schema", (SyncServerFixturesDir() / "central_schema.sql").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(SyncServerSimBinary(), args, dir_.path());
    const std::regex ready(R"(admin on 127\.0\.0\.1:(\d+)\n.*listening on 127\.0\.0\.1:(\d+) \(pid (\d+)\))");
    for (int i = 0; i < 1000; ++i) {
      std::smatch m;
      const std::string out = proc_->Stdout();
      if (std::regex_search(out, m, ready)) {
        adminPort_ = std::stoi(m[1]);
        port_ = std::stoi(m[2]);
        pid_ = std::stoi(m[3]);
        return "";
      }
      if (!proc_->Running()) return "syncserver-sim ended: " + proc_->Stderr();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "syncserver-sim did not get ready: " + proc_->Stderr();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string DbPath() const { return (dir_.path() / "central.db").string(); }
  int pid() const { return pid_; }
  Process& process() { return *proc_; }

  // The recorded calls, all or those of one method key.
  nlohmann::json Calls(const std::string& method = "") {
    auto res = admin().Get(method.empty() ? "/calls" : "/calls?method=" + method);
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET /calls failed";
      return nlohmann::json::array();
    }
    return nlohmann::json::parse(res->body);
  }

  // The calls under way (GET /running).
  nlohmann::json Running() {
    auto res = admin().Get("/running");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET /running failed";
      return nlohmann::json::array();
    }
    return nlohmann::json::parse(res->body);
  }

  void Reset() {
    auto res = admin().Post("/reset");
    EXPECT_TRUE(res && res->status == 200) << "POST /reset failed";
  }

  // Sets faults per method: {"Hello": {"delayMs": 6000}}.
  void Faults(const nlohmann::json& faults) {
    auto res = admin().Post("/faults", faults.dump(), "application/json");
    ASSERT_TRUE(res) << "POST /faults failed";
    EXPECT_EQ(res->status, 200) << res->body;
  }

  // POST /faults with the body exactly as given: the answer's status, or 0.
  int PostFaults(const std::string& body) {
    auto res = admin().Post("/faults", body, "application/json");
    return res ? res->status : 0;
  }

 private:
  httplib::Client admin() {
    httplib::Client c("127.0.0.1", adminPort_);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c;
  }

  TempFolder dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  int adminPort_ = 0;
  int pid_ = 0;
};

}  // namespace tenvo::testing
