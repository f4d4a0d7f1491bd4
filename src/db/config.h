// The configuration record: "./config.json" (sync server, HTTP listen address,
// certificate path, optional settings) merged with the database settings that
// the front-end program keeps in "../System.ini", with its credentials
// enciphered. Missing or broken files never stop start-up: each falls back to
// defaults with a log line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/database.h"
#include "util/identity.h"
#include "util/settings.h"

namespace tenvo::db {

struct DbSettings {
  std::string Server;  // host, or host\instance
  std::string DbName;
  std::string User;
  std::string Password;
  int Port = 0;
};

struct SyncSettings {
  std::string Server;    // sync server, host:port
  std::string HTTPPort;  // listen address of the local HTTP service, e.g. ":1357"
};

struct KeySettings {
  std::string Key;  // accepted in the file, not used
  std::string Pem;  // trusted certificates of the RPC connection
};

struct ConfigRecord {
  DbSettings DbConfig;
  SyncSettings SyncConfig;
  KeySettings Key;
};

// The process configuration: written by LoadConfig at start-up, read-only
// afterwards.
extern ConfigRecord Config;

inline constexpr const char* kDefaultHTTPPort = ":1357";
inline constexpr const char* kDefaultPem = "./keys/server.pem";
inline constexpr const char* kDefaultDbServer = "127.0.0.1";
inline constexpr const char* kDefaultDbName = "KOVASDBLocal";
inline constexpr const char* kDefaultDbUser = "sa";
inline constexpr int kDefaultDbPort = 1433;

// The one connection pool to the shop database, open for the life of the
// process once InitDB succeeded.
extern std::shared_ptr<Database> Db;

// Loads the configuration (LoadConfig) and opens Db with one round trip to the
// server through settings.OdbcDriver. The error, also logged, is the driver's;
// it never holds the password.
Error InitDB(const std::string& configPath, const std::string& iniPath, util::Settings& settings,
             util::IdentityConfig& identity);

// Reads both files into Config, the optional settings into settings and the
// optional identity into identity.
void LoadConfig(const std::string& configPath, const std::string& iniPath, util::Settings& settings,
                util::IdentityConfig& identity);

// The steps of LoadConfig, on explicit records so that tests can watch them.
void loadConfig(const std::string& path, ConfigRecord& cfg, util::Settings& settings,
                util::IdentityConfig& identity);
void loadIni(const std::string& path, ConfigRecord& cfg, const util::Settings& settings);
void loadDefaultDbConfig(ConfigRecord& cfg, const util::Settings& settings);
void loadDefaultSyncConfig(ConfigRecord& cfg, const util::Settings& settings);

// The "File" value of System.ini: server[,port]:database.
struct DbFile {
  std::string DbName;
  std::string Server;
  int Port = 0;            // kDefaultDbPort unless a valid port follows the comma
  bool HasDbName = false;  // false when the value has no ":" at all
  bool BadPort = false;    // a port was given that is not a number in 1..65535
};
DbFile parseDbFile(std::string_view file);

// The ODBC connection string for the shop database. Every value is enclosed in
// braces, so no value (a password holding ";" say) can add keywords of its
// own. The Microsoft drivers read "}}" inside braces as one "}", so "}" is
// doubled for them; FreeTDS takes a braced value literally up to the first
// "};" (or the end), so for it "}" goes as it is, and a value holding "};"
// cannot be passed at all: that is an error naming the keyword, never the
// value. A "host\instance" server goes without a port so that the driver asks
// the SQL Server Browser for it. Never log the result: it holds the password.
Result<std::string> ConnectionString(const DbSettings& db, const std::string& driver);

}  // namespace tenvo::db
