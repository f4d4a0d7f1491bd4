// vendor-sim: a stand-in for the vendor's REST services, for tests and the
// local demo. Answers the script-batch service, the package list and the
// alert relay as the client calls them, serves the script and package files
// their replies point to, records the alerts, and injects faults on request
// through its admin paths. See README.md.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "vendorsim/batches.h"
#include "vendorsim/catalog.h"
#include "vendorsim/faults.h"
#include "vendorsim/packages.h"
#include "vendorsim/recorder.h"
#include "vendorsim/server.h"

namespace {

using namespace tenvo;
using namespace tenvo::vendorsim;

constexpr const char* kUsage = R"(usage: vendor-sim [options]
  --port N           port on 127.0.0.1 (0, the default: a free port; a client
                     in debug mode expects 8088)
  --token T          the Authorization value the services accept (default:
                     every value is accepted)
  --batches PATH     script batches: a JSON file, or a folder with one
                     sub-folder START_END per batch
  --packages FILE    the package list: a JSON file
)";

struct Flags {
  int port = 0;
  std::optional<std::string> token;
  std::string batches;
  std::string packages;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "vendor-sim: " << problem << "\n" << kUsage;
  std::exit(2);
}

Flags parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (name == "--port" || name == "--token" || name == "--batches" || name == "--packages") {
      if (i + 1 >= argc) usage(name + " wants a value");
      value = argv[++i];
    }
    if (name == "--port") {
      try {
        size_t used = 0;
        const int n = std::stoi(value, &used);
        if (used != value.size() || n < 0 || n > 65535) throw std::out_of_range("port");
        f.port = n;
      } catch (...) {
        usage("--port wants a whole number from 0 to 65535");
      }
    } else if (name == "--token") {
      f.token = value;
    } else if (name == "--batches") {
      f.batches = value;
    } else if (name == "--packages") {
      f.packages = value;
    } else {
      usage("unknown flag " + name);
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT are taken by sigwait below; blocked before any thread
  // starts, so that no other thread receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const Flags flags = parseFlags(argc, argv);

  Catalog catalog;
  if (!flags.batches.empty()) {
    auto [batches, err] = LoadBatches(flags.batches);
    if (err) {
      std::cerr << "vendor-sim: batches: " << err.Text() << "\n";
      return 1;
    }
    catalog.SetBatches(std::move(batches));
  }
  if (!flags.packages.empty()) {
    auto [packages, err] = LoadPackages(flags.packages);
    if (err) {
      std::cerr << "vendor-sim: packages: " << err.Text() << "\n";
      return 1;
    }
    catalog.SetPackages(std::move(packages));
  }

  Faults faults;
  Recorder recorder;
  Server server(catalog, faults, recorder, flags.token);
  auto [port, err] = server.Start(flags.port);
  if (err) {
    std::cerr << "vendor-sim: " << err.Text() << "\n";
    return 1;
  }
  std::printf("vendor-sim listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);

  // Delayed answers end at once; the server stops after the requests in hand.
  server.Stop();
  std::printf("vendor-sim stopped\n");
  return 0;
}
