/*
 * Settles which sync server and shop database the client uses, and opens the database. InitDB runs
 * LoadConfig, which reads the JSON file and then the ini file into the shared Config record; it
 * then turns DbConfig into an ODBC connection string and keeps the opened database in Db. The
 * order matters: the JSON step can reset the record, and it applies the settings that hold the
 * cipher key and fallback values the ini step uses. A file that cannot be read or parsed is logged
 * and answered with defaults, so InitDB fails only on the connection string or the opening.
 */
#include "db/config.h"

#include <cerrno>
#include <limits>
#include <optional>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/printf.h>

#include "db/ini_file.h"
#include "db/odbc_database.h"
#include "log/logger.h"
#include "platform/platform.h"
#include "util/identity.h"
#include "util/lumar_des.h"
#include "util/value_text.h"

namespace tenvo::db {

using log::Logger;
using util::OrderedJson;

// Filled by LoadConfig, and stays filled when InitDB fails afterwards. The status page reads the
// sync server from it.
ConfigRecord Config;
// Null until InitDB has opened the database; a failed InitDB leaves it as it was.
std::shared_ptr<Database> Db;

namespace {

constexpr const char* kMsgConfigOpen = "打不开数据库配置文件!";
constexpr const char* kMsgConfigBad = "无法取得数据库配置！";
constexpr const char* kMsgSettingsBad = "无法取得服务设置！";
constexpr const char* kMsgIdentityBad = "无法取得客户端身份配置！";
constexpr const char* kMsgDefaultSync = "加载默认服务端配置";
constexpr const char* kMsgIniOpen = "打开system.ini出错:";
constexpr const char* kMsgDefaultDb = "加载默认数据库配置";
constexpr const char* kMsgIniNoDbName = "system.ini的File配置缺少数据库名，使用默认数据库地址：";
constexpr const char* kMsgIniBadPort = "system.ini的File配置端口无效，使用默认端口1433：";
constexpr const char* kMsgIniNoPassword = "system.ini未设置数据库密码，使用默认密码";
constexpr const char* kMsgUserDecrypt = "解密用户名失败：";
constexpr const char* kMsgPasswordDecrypt = "解密密码失败：使用默认密码";
constexpr const char* kMsgOpenFailed = "打开数据源数据库错误, the error is ";

// Ties each JSON member name to the field of d that it fills, so d must outlive the returned list.
std::vector<util::JsonField> dbFields(DbSettings& d) {
  return {util::StringField("Server", d.Server), util::StringField("DbName", d.DbName),
          util::StringField("User", d.User), util::StringField("Password", d.Password),
          util::IntField("Port", d.Port)};
}

std::vector<util::JsonField> syncFields(SyncSettings& s) {
  return {util::StringField("Server", s.Server), util::StringField("HTTPPort", s.HTTPPort)};
}

std::vector<util::JsonField> keyFields(KeySettings& k) {
  return {util::StringField("Key", k.Key), util::StringField("Pem", k.Pem)};
}

// An optional member object, looked up like any other member name.
const OrderedJson* member(const OrderedJson& root, std::string_view name) {
  const OrderedJson* folded = nullptr;
  // An exact match wins even when a differently cased name comes first; without one, the first
  // name equal but for case counts. The pointer refers into root and is null when the name is
  // absent.
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (folded == nullptr && util::EqualFoldAscii(it.key(), name)) folded = &it.value();
  }
  return folded;
}

// The raw texts of the DataBase section, with the credentials still enciphered. A name the file
// lacks leaves its string empty.
struct IniValues {
  std::string File;
  std::string UserName;
  std::string Password;
};

// Section and names must match in exact case, and others are passed over. A name delivered twice
// keeps the last value.
bool onIniValue(IniValues& v, std::string_view section, std::string_view name,
                std::string_view value) {
  if (section != "DataBase") return true;
  if (name == "File") v.File = value;
  if (name == "UserName") v.UserName = value;
  if (name == "Password") v.Password = value;
  return true;
}

// One stored credential of System.ini back to text. LumarDecryStr drops a
// partial block at the end without a word, which would log in with a cut name
// or password; here that is an error like any other undecipherable text.
Result<std::string> decipherCredential(std::string_view hex, const std::string& key) {
  auto [plain, err] = util::LumarDes::LumarDecryStr(hex, key);
  if (err) return {{}, err};
  // Two hex digits make one byte, so 16 digits are one block: 40 digits leave 40 % 16 = 8, half a
  // block, and are refused. Empty text passes this check.
  if (hex.size() % 16 != 0) {
    return {{}, Error::New("cipher text is not a whole number of 8-byte blocks")};
  }
  return {std::move(plain), Error()};
}

// FreeTDS ends a braced value at the first "};"; the Microsoft drivers read
// "}}" as one "}" and end the value at a single "}".
bool isFreeTDS(const std::string& driver) { return util::EqualFoldAscii(driver, "FreeTDS"); }

constexpr const char* kMsgUnpassable = "数据库连接参数%s的值含有\"};\"，FreeTDS驱动无法接收，请修改该值";

// Appends one "keyword={value};" pair. The value a}b goes to FreeTDS as {a}b} and to other drivers
// as {a}}b}. On an error, out already holds the start of the pair, so the caller must discard it.
// The message names the keyword but not the value, which may be the password.
Error appendBraced(std::string& out, std::string_view keyword, std::string_view value, bool freeTDS) {
  out += keyword;
  out += "={";
  if (freeTDS) {
    if (value.find("};") != std::string_view::npos) {
      return Error::New(fmt::sprintf(kMsgUnpassable, std::string(keyword)));
    }
    out += value;
  } else {
    for (char c : value) {
      out += c;
      if (c == '}') out += '}';
    }
  }
  out += "};";
  return Error();
}

}  // namespace

// Replaces the sync server and key parts and leaves DbConfig alone. The server comes from
// settings, so a DefaultSyncServer from the JSON file counts only if its Settings were applied
// before this call.
void loadDefaultSyncConfig(ConfigRecord& cfg, const util::Settings& settings) {
  Logger.info(kMsgDefaultSync);
  cfg.SyncConfig.HTTPPort = kDefaultHTTPPort;
  cfg.SyncConfig.Server = settings.DefaultSyncServer;
  cfg.Key.Key.clear();
  cfg.Key.Pem = kDefaultPem;
}

// Sets all five DbConfig fields, so no database value from the JSON file survives.
void loadDefaultDbConfig(ConfigRecord& cfg, const util::Settings& settings) {
  Logger.info(kMsgDefaultDb);
  cfg.DbConfig.User = kDefaultDbUser;
  cfg.DbConfig.Password = settings.DefaultDbPassword;
  cfg.DbConfig.DbName = kDefaultDbName;
  cfg.DbConfig.Port = kDefaultDbPort;
  cfg.DbConfig.Server = kDefaultDbServer;
}

void loadConfig(const std::string& path, ConfigRecord& cfg, util::Settings& settings,
                util::IdentityConfig& identity) {
  // A wide path on Windows: a narrow one would be read in the ANSI code page.
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  if (!in) {
    Logger.error(std::string(kMsgConfigOpen) + "open " + path + ": " + std::strerror(errno));
    loadDefaultSyncConfig(cfg, settings);
    return;
  }
  std::stringstream text;
  text << in.rdbuf();

  // Members absent from the new file must not keep values of an earlier load.
  cfg = ConfigRecord{};
  auto [root, err] = util::ParseJson(text.str());
  if (!err && root.is_object()) {
    // Settings and Identity are applied apart from the decode below: an error in one is logged and
    // the rest still loads, and they stand even if the decode fails. Settings must come before any
    // use of DefaultSyncServer. A null member counts as absent.
    if (const OrderedJson* s = member(root, "Settings"); s != nullptr && !s->is_null()) {
      if (Error serr = util::ApplySettings(*s, settings)) {
        Logger.error(std::string(kMsgSettingsBad) + serr.Text());
      }
    }
    if (const OrderedJson* id = member(root, "Identity"); id != nullptr && !id->is_null()) {
      if (Error ierr = util::ApplyIdentity(*id, identity)) {
        Logger.error(std::string(kMsgIdentityBad) + ierr.Text());
      }
    }
  }
  if (!err) {
    err = util::DecodeObject(
        root,
        {util::ObjectField("DbConfig", [&cfg] { return dbFields(cfg.DbConfig); }, "DbConfig"),
         util::ObjectField("SyncConfig", [&cfg] { return syncFields(cfg.SyncConfig); },
                           "SyncConfig"),
         util::ObjectField("Key", [&cfg] { return keyFields(cfg.Key); }, "Key")},
        "Config");
  }
  // Covers a parse error as well as a decode error. The defaults overwrite whatever the decode had
  // already put into SyncConfig and Key.
  if (err) {
    Logger.error(std::string(kMsgConfigBad) + err.Text());
    loadDefaultSyncConfig(cfg, settings);
    return;
  }
  // Each empty field gets its default separately, so a file that names only the server still gets
  // a port.
  if (cfg.SyncConfig.HTTPPort.empty()) cfg.SyncConfig.HTTPPort = kDefaultHTTPPort;
  if (cfg.SyncConfig.Server.empty()) cfg.SyncConfig.Server = settings.DefaultSyncServer;
}

// Splits "server[,port][:database[:...]]". For "shopdb,1444:sales:x" the result is server shopdb,
// port 1444 and database sales; text after the second colon is dropped.
DbFile parseDbFile(std::string_view file) {
  DbFile out;
  auto colon = file.find(':');
  std::string_view serverPart = file.substr(0, colon);
  if (colon != std::string_view::npos) {
    // Records that a colon was there, not that a name follows: "shopdb:" gives true with an empty
    // DbName.
    out.HasDbName = true;
    std::string_view rest = file.substr(colon + 1);
    out.DbName = std::string(rest.substr(0, rest.find(':')));
  }
  auto comma = serverPart.find(',');
  out.Server = std::string(serverPart.substr(0, comma));
  out.Port = kDefaultDbPort;
  if (comma != std::string_view::npos) {
    std::optional<int64_t> port = util::ParseInt64(serverPart.substr(comma + 1));
    // Out of range or not a number, as in "shopdb,70000:sales", keeps the default port and sets
    // BadPort, which loadIni logs.
    if (port && *port >= 1 && *port <= 65535) {
      out.Port = static_cast<int>(*port);
    } else {
      out.BadPort = true;
    }
  }
  return out;
}

void loadIni(const std::string& path, ConfigRecord& cfg, const util::Settings& settings) {
  IniValues values;
  auto [badLine, err] = ParseIniFile(
      path, [&values](std::string_view section, std::string_view name, std::string_view value) {
        return onIniValue(values, section, name, value);
      });
  if (!err && badLine != 0) err = Error::New(path + ": parse error on line " + std::to_string(badLine));
  // One bad line discards the whole file, including values collected before it.
  if (err) {
    Logger.error(kMsgIniOpen + err.Text());
    loadDefaultDbConfig(cfg, settings);
    return;
  }

  DbFile file = parseDbFile(values.File);
  // The address is settled apart from the credentials: falling back to the default address does
  // not stop the login from being read below.
  if (file.HasDbName) {
    cfg.DbConfig.DbName = file.DbName;
    cfg.DbConfig.Server = file.Server;
    cfg.DbConfig.Port = file.Port;
    if (file.BadPort) Logger.error(kMsgIniBadPort + values.File);
  } else {
    // No database name can be taken from the value: use the local defaults
    // rather than a half-parsed address.
    Logger.error(kMsgIniNoDbName + values.File);
    cfg.DbConfig.DbName = kDefaultDbName;
    cfg.DbConfig.Server = kDefaultDbServer;
    cfg.DbConfig.Port = kDefaultDbPort;
  }

  auto [user, uerr] = decipherCredential(values.UserName, settings.CipherKey);
  if (uerr) {
    Logger.error(kMsgUserDecrypt + uerr.Text());
    cfg.DbConfig.User = kDefaultDbUser;
    return;
  }
  if (values.Password.empty()) {
    // No password stored at all: the login name stands, the password is the
    // one the decipher failure falls back to.
    Logger.info(kMsgIniNoPassword);
    cfg.DbConfig.User = user;
    cfg.DbConfig.Password = settings.DefaultDbPassword;
    return;
  }
  auto [password, perr] = decipherCredential(values.Password, settings.CipherKey);
  if (perr) {
    Logger.error(kMsgPasswordDecrypt + perr.Text());
    cfg.DbConfig.Password = settings.DefaultDbPassword;
    return;
  }
  // Reached only when both credentials deciphered.
  cfg.DbConfig.User = user;
  cfg.DbConfig.Password = password;
}

// loadConfig must run first: it may reset the whole record, which would wipe what loadIni wrote.
void LoadConfig(const std::string& configPath, const std::string& iniPath, util::Settings& settings,
                util::IdentityConfig& identity) {
  loadConfig(configPath, Config, settings, identity);
  loadIni(iniPath, Config, settings);
}

Error InitDB(const std::string& configPath, const std::string& iniPath, util::Settings& settings,
             util::IdentityConfig& identity) {
  LoadConfig(configPath, iniPath, settings, identity);
  // The pool keeps at most 5 connections open and 1 idle, each for at most
  // 300 seconds; the data-access layer itself logs nothing.
  auto [connection, cerr] = ConnectionString(Config.DbConfig, settings.OdbcDriver);
  if (cerr) {
    Logger.error(kMsgOpenFailed + cerr.Text());
    return cerr;
  }
  auto [db, err] = OdbcDatabase::Open(connection);
  if (err) {
    Logger.error(kMsgOpenFailed + err.Text());
    return err;
  }
  Db = std::move(db);
  return Error();
}

Result<std::string> ConnectionString(const DbSettings& db, const std::string& driver) {
  std::string server = db.Server;
  // A server with a backslash names an instance, and the port is left off; otherwise "shopdb" with
  // port 1444 becomes "shopdb,1444".
  if (db.Server.find('\\') == std::string::npos && db.Port > 0) {
    server += "," + std::to_string(db.Port);
  }
  const bool freeTDS = isFreeTDS(driver);
  std::string out;
  std::pair<const char*, std::string> values[] = {
      {"Driver", driver}, {"Server", server},      {"Database", db.DbName},
      {"UID", db.User},   {"PWD", db.Password},    {"Encrypt", "no"},
  };
  for (const auto& [keyword, value] : values) {
    // Returns an empty string rather than the partly built text.
    if (Error err = appendBraced(out, keyword, value, freeTDS)) return {"", err};
  }
  if (freeTDS) {
    // FreeTDS otherwise probes the protocol version (logging in twice on a
    // failure) and below 7.3 returns date, time and datetime2 as text.
    // Fixed values without "};": they always go in.
    (void)appendBraced(out, "TDS_Version", "7.4", true);
    (void)appendBraced(out, "ClientCharset", "UTF-8", true);
  }
  return {out, Error()};
}

}  // namespace tenvo::db
