// shopdb-server: the SQL Server emulator behind a TDS 7.4 listener, so that
// the service's production ODBC path (unixODBC + FreeTDS) can reach it.
//
//   shopdb-server --db FILE --port N --user U --password P [--schema FILE.sql] [--database NAME]
//                 [--collation NAME] [--login-timeout SECONDS] [--max-request BYTES]
//                 [--advance-clock MINUTES] [--send-buffer BYTES]
//
// Listens on 127.0.0.1:N (0 picks a free port) and prints one line when it is
// ready, "shopdb-server listening on 127.0.0.1:PORT (database NAME)". --schema
// runs a script of GO-separated batches into the database first. --database
// names the database that a new file holds (by default the file name without
// its extension); a login that names another database is refused (4060), one
// that names none gets this one. --collation gives a new
// file's database collation (Chinese_PRC_CI_AS by default; also
// SQL_Latin1_General_CP1_CI_AS and Latin1_General_CI_AS); an existing file
// keeps its own, and naming another fails. A connection that has not
// logged in --login-timeout seconds after it opened (60 by default) is
// dropped, and so is one whose request passes --max-request bytes (64 MiB by
// default; before login a message may take 128 KiB). --advance-clock moves the
// emulator's clock (kept in the file) on by that many minutes, after the
// script, and runs change tracking's retention clean-up, as SQL Server's
// automatic clean-up would after that time. --send-buffer sets the send
// buffer of each accepted socket (SO_SNDBUF; the system's own by default): a
// small one lets a test see a client that is slow to fetch hold up its reply
// (and the tables the reply reads, see shopdb.h) without megabytes of rows
// to fill the sockets first. SIGTERM and SIGINT stop it:
// the listener closes, connections end with their transactions rolled back,
// and it exits with 0. Wrong usage exits with 2, a database that cannot be
// opened or a failing script with 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "shopdb/connection.h"
#include "shopdb/script.h"
#include "shopdb/tds_server.h"

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  char b = 1;
  // Nothing else is safe in a signal handler; Serve watches the pipe.
  [[maybe_unused]] ssize_t n = write(stopPipe[1], &b, 1);
}

int usage(const std::string& problem) {
  std::fprintf(stderr,
               "shopdb-server: %s\n"
               "usage: shopdb-server --db FILE --port N --user U --password P [--schema FILE.sql] "
               "[--database NAME] [--collation NAME] [--login-timeout SECONDS] [--max-request BYTES] "
               "[--advance-clock MINUTES] [--send-buffer BYTES]\n",
               problem.c_str());
  return 2;
}

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A whole number from min to max, or nothing.
std::optional<long long> number(const std::string& text, long long min, long long max) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tenvo;
  std::map<std::string, std::string> args;
  const std::string known[] = {"db",       "port",      "user",          "password",
                               "schema",   "database",  "collation",     "login-timeout",
                               "max-request", "advance-clock", "send-buffer"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) return usage("unexpected argument " + a);
    std::string name = a.substr(2), value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage("--" + name + " needs a value");
    }
    bool ok = false;
    for (const std::string& k : known) ok = ok || k == name;
    if (!ok) return usage("unknown option --" + name);
    args[name] = value;
  }
  for (const char* required : {"db", "port", "user", "password"}) {
    if (!args.count(required)) return usage(std::string("--") + required + " is required");
  }
  std::optional<long long> port = number(args["port"], 0, 65535);
  if (!port) return usage("--port must be a number from 0 to 65535");

  shopdb::tds::EndpointConfig config;
  config.dbPath = args["db"];
  config.options.databaseName = args["database"];
  config.options.collation = args["collation"];
  config.user = args["user"];
  config.password = args["password"];
  if (args.count("login-timeout")) {
    std::optional<long long> seconds = number(args["login-timeout"], 1, 86400);
    if (!seconds) return usage("--login-timeout must be a number of seconds from 1 to 86400");
    config.loginTimeout = std::chrono::seconds(*seconds);
  }
  if (args.count("max-request")) {
    std::optional<long long> bytes = number(args["max-request"], 4096, 1LL << 30);
    if (!bytes) return usage("--max-request must be a number of bytes from 4096 to 1073741824");
    config.maxRequest = static_cast<size_t>(*bytes);
  }
  if (args.count("send-buffer")) {
    std::optional<long long> bytes = number(args["send-buffer"], 1024, 1LL << 30);
    if (!bytes) return usage("--send-buffer must be a number of bytes from 1024 to 1073741824");
    config.sendBuffer = static_cast<int>(*bytes);
  }
  std::optional<long long> advance;
  if (args.count("advance-clock")) {
    advance = number(args["advance-clock"], 0, 100LL * 366 * 1440);
    if (!advance) return usage("--advance-clock must be a number of minutes from 0 to 52704000");
  }
  {
    auto [conn, err] = shopdb::Connection::Open(config.dbPath, config.options);
    if (err) {
      std::fprintf(stderr, "shopdb-server: %s: %s\n", config.dbPath.c_str(), err.Text().c_str());
      return 1;
    }
    config.databaseName = conn->DatabaseName();
    if (!args["database"].empty() && !sameName(args["database"], config.databaseName)) {
      std::fprintf(stderr, "shopdb-server: %s holds database '%s', not '%s'\n", config.dbPath.c_str(),
                   config.databaseName.c_str(), args["database"].c_str());
      return 1;
    }
    if (args.count("schema")) {
      if (Error e = shopdb::RunScriptFile(*conn, args["schema"])) {
        std::fprintf(stderr, "shopdb-server: %s\n", e.Text().c_str());
        return 1;
      }
    }
    if (advance) {
      if (shopdb::SqlError e = conn->AdvanceClock(*advance * 60)) {
        std::fprintf(stderr, "shopdb-server: %s\n", e.message.c_str());
        return 1;
      }
    }
  }

  if (pipe2(stopPipe, O_CLOEXEC) != 0) {
    std::perror("shopdb-server: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string host = "127.0.0.1";
  auto [server, err] = shopdb::tds::Server::Listen(config, host, static_cast<int>(*port));
  if (err) {
    std::fprintf(stderr, "shopdb-server: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("shopdb-server listening on %s:%d (database %s)\n", host.c_str(), server->port(),
              config.databaseName.c_str());
  std::fflush(stdout);
  server->Serve(stopPipe[0]);
  shopdb::tds::LogLine("stopped");
  return 0;
}
