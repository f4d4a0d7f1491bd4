// syncserver-sim: a stand-in for the central sync server, for tests and the
// local demo. A real gRPC server over TLS with the three services of the sync
// protocol, a central database on the shop-database emulator, and an admin
// endpoint to read the calls it received and to inject faults. See README.md.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "syncserver/admin.h"
#include "syncserver/central.h"
#include "syncserver/recorder.h"
#include "syncserver/services.h"
#include "util/settings.h"

namespace {

using namespace tenvo;
using namespace tenvo::syncserver;

constexpr const char* kUsage = R"(usage: syncserver-sim --cert FILE --key FILE [options]
  --port N            gRPC port on 127.0.0.1 (0, the default: a free port)
  --cert FILE         the server's certificate chain (PEM)
  --key FILE          its private key (PEM)
  --db FILE           the central database (default ./syncserver.db)
  --schema FILE.sql   script that sets up a new central database
  --admin-port N      admin HTTP port on 127.0.0.1 (0, the default: a free port)
  --appid ID          the accepted app id (default: the client's default)
  --appkey KEY        the accepted app key (default: the client's default)
  --reply-message T   the message of successful replies (default "ok")
  --hello-message T   Hello's reply, the shop's short name (default "SIM")
  --delay-ms N        delay every call by N milliseconds
  --record-requests N keep at most N requests of each call in the call log
                      (all by default; the log counts them all)
  --fixed-window      keep each call's flow-control window at HTTP/2's initial
                      64 KiB instead of growing it with the measured bandwidth
)";

struct Flags {
  int port = 0;
  int adminPort = 0;
  std::string cert;
  std::string key;
  std::string db = "syncserver.db";
  std::string schema;
  std::string appID = util::Settings{}.RpcAppID;
  std::string appKey = util::Settings{}.RpcAppKey;
  std::string replyMessage = "ok";
  std::string helloMessage = "SIM";
  int delayMs = 0;
  // -1 stands for no limit; number() refuses negatives, so only leaving the flag out gives it.
  int recordRequests = -1;
  bool fixedWindow = false;
};

// Exits with 2 for a wrong command line, while failures in starting up exit with 1. Being
// noreturn, it lets number() end without a return value.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "syncserver-sim: " << problem << "\n" << kUsage;
  std::exit(2);
}

// stoi throws on text without leading digits and on a value too large for int; the empty catch
// sends both on to usage. The count of characters used catches trailing text: "80x" reads as 80
// with 2 of 3 characters used, and is refused.
int number(const std::string& name, const std::string& text, int max) {
  try {
    size_t used = 0;
    const int n = std::stoi(text, &used);
    if (used == text.size() && n >= 0 && n <= max) return n;
  } catch (...) {
  }
  usage(name + " wants a whole number from 0 to " + std::to_string(max));
}

Flags parseFlags(int argc, char** argv) {
  Flags f;
  // Both maps point into f, so a value is stored by looking up its flag's name. A new flag with a
  // value needs an entry in one of them and a line in kUsage.
  std::map<std::string, std::string*> texts = {
      {"--cert", &f.cert},          {"--key", &f.key},
      {"--db", &f.db},              {"--schema", &f.schema},
      {"--appid", &f.appID},        {"--appkey", &f.appKey},
      {"--reply-message", &f.replyMessage}, {"--hello-message", &f.helloMessage},
  };
  // Each number carries its highest allowed value beside its target.
  std::map<std::string, std::pair<int*, int>> numbers = {
      {"--port", {&f.port, 65535}}, {"--admin-port", {&f.adminPort, 65535}}, {"--delay-ms", {&f.delayMs, 600000}},
      {"--record-requests", {&f.recordRequests, 1000000000}}};
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool hasValue = false;
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Handled before the split at '=' because it takes no value; "--fixed-window=1" ends up as an
    // unknown flag.
    if (name == "--fixed-window") {
      f.fixedWindow = true;
      continue;
    }
    // Split at the first '=' only, so a value may hold more of them: "--appkey=a=b" gives "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Checked before a value is looked for, and it also guarantees that numbers[name] below finds
    // an existing entry instead of inserting one with a null target.
    if (!texts.count(name) && !numbers.count(name)) usage("unknown flag " + name);
    if (!hasValue) {
      if (i + 1 >= argc) usage(name + " wants a value");
      // The next argument is taken whatever it looks like, even when it starts with "--".
      value = argv[++i];
    }
    if (auto t = texts.find(name); t != texts.end()) {
      *t->second = value;
    } else {
      auto& [target, max] = numbers[name];
      *target = number(name, value, max);
    }
  }
  // Tested once everything is read, so the order of flags doesn't matter. An empty value, as in
  // "--cert=", counts as missing.
  if (f.cert.empty() || f.key.empty()) usage("--cert and --key are required");
  return f;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "syncserver-sim: cannot read " << path << "\n";
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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

  auto [central, err] = Central::Open(flags.db, flags.schema);
  if (err) {
    std::cerr << "syncserver-sim: central database " << flags.db << ": " << err.Text() << "\n";
    return 1;
  }

  // The delay flag becomes the base fault that applies to every method. A method's own delay
  // replaces it and is not added to it: 200 here and 500 for one method make 500 there.
  Fault base;
  base.delayMs = flags.delayMs;
  CallLog calls;
  Faults faults(base);
  // Sim keeps plain pointers to objects owned by main. They are declared before the services and
  // the server, so they are destroyed after them; keep that order.
  Sim sim;
  sim.appID = flags.appID;
  sim.appKey = flags.appKey;
  sim.okMessage = flags.replyMessage;
  sim.helloMessage = flags.helloMessage;
  sim.recordRequests = flags.recordRequests;
  sim.central = central.get();
  sim.calls = &calls;
  sim.faults = &faults;

  SynBaseTableServiceImpl baseTables(sim);
  UpdateLogServiceImpl updateLog(sim);
  AutoIdServiceImpl autoIds(sim);

  grpc::SslServerCredentialsOptions tls;
  // The pair takes the private key first, then the certificate chain.
  tls.pem_key_cert_pairs.push_back({readFile(flags.key), readFile(flags.cert)});

  // Filled in by BuildAndStart with the port really bound, which is how the free port chosen for
  // --port 0 becomes known. It stays 0 when binding fails, hence the second test below.
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(flags.port), grpc::SslServerCredentials(tls), &port);
  // gRPC grows a call's window with the bandwidth it measures, to megabytes
  // on loopback; a server with a fixed window keeps HTTP/2's initial one.
  if (flags.fixedWindow) builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // gRPC keeps only the pointers given here, so the services must outlive the server.
  builder.RegisterService(&baseTables);
  builder.RegisterService(&updateLog);
  builder.RegisterService(&autoIds);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "syncserver-sim: cannot listen on 127.0.0.1:" << flags.port << "\n";
    return 1;
  }

  Admin admin(calls, faults);
  auto [adminPort, aerr] = admin.Start(flags.adminPort);
  if (aerr) {
    std::cerr << "syncserver-sim: " << aerr.Text() << "\n";
    // The gRPC server is already accepting calls at this point, so it is shut down before main
    // returns.
    server->Shutdown();
    return 1;
  }

  std::printf("syncserver-sim admin on 127.0.0.1:%d\n", adminPort);
  std::printf("syncserver-sim listening on 127.0.0.1:%d (pid %d)\n", port, static_cast<int>(getpid()));
  // Standard output into a pipe or file is buffered in full; without the flush a program waiting
  // to read the ports would see nothing until exit.
  std::fflush(stdout);

  int sig = 0;
  // A blocked signal stays pending, so a stop request that came in during startup is picked up
  // here at once.
  sigwait(&stopSignals, &sig);

  // Delayed calls end at once; calls still running after a second are
  // cancelled.
  sim.stopping = true;
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // Returns only when the shutdown is complete and no handler is running, so the objects behind
  // Sim can then be destroyed.
  server->Wait();
  // Stopped after the gRPC server, so the admin endpoint stays up while the last calls end.
  admin.Stop();
  std::printf("syncserver-sim stopped\n");
  return 0;
}
