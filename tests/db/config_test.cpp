/*
 * Checks how the service's settings are gathered from a JSON file and an INI file and then turned
 * into an ODBC connection string. The fixture writes both files into a scratch folder, runs
 * loadConfig and then loadIni over one shared record, and compares that record and the captured
 * log with what is expected. The INI reading works on top of the JSON result, so the order of the
 * two calls decides which credentials survive a failure. The tests after the fixture's own call
 * parseDbFile and ConnectionString directly, with no files. Log texts are spelled out, so
 * rewording a message breaks tests just as a changed value does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/config.h"
#include "support/test_support.h"
#include "util/lumar_des.h"

namespace tenvo::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tenvo::testing::LogCapture;
using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

// Makes the hexadecimal cipher text that System.ini stores. The key literal must equal the default
// CipherKey, or the loads below could not decipher what is written here. EXPECT is used because
// gtest's ASSERT macros cannot return from a function that yields a value.
std::string encipher(const std::string& plain) {
  auto [hex, err] = util::LumarDes::LumarEncryStr(plain, "mavro");
  EXPECT_FALSE(err) << err.Text();
  return hex;
}

// Runs in a scratch folder "work" whose parent holds System.ini, as on a shop PC.
class ConfigTest : public ::testing::Test {
 protected:
  // The members are constructed before SetUp runs, so these relative paths start from the
  // directory in force once dir exists. Moving into "work" makes "../System.ini" land in its
  // parent, beside no other test input.
  void SetUp() override {
    std::filesystem::create_directories("work");
    std::filesystem::current_path("work");
  }
  void writeConfig(const std::string& json) { WriteFile("config.json", json); }
  // User and password go into the file exactly as given: callers pass encipher() output for valid
  // credentials and plain or damaged text to provoke a failure.
  void writeIni(const std::string& file, const std::string& user, const std::string& password) {
    WriteFile("../System.ini", "[DataBase]\nFile=" + file + "\nUserName=" + user +
                                   "\nPassword=" + password + "\n");
  }
  // Starts from fresh records, so a test can load several times without values leaking from one
  // round to the next. loadConfig must run first: loadIni takes the settings it filled and may
  // keep the JSON credentials already in cfg.
  void load() {
    cfg = ConfigRecord{};
    settings = util::Settings{};
    identity = util::IdentityConfig{};
    loadConfig("./config.json", cfg, settings, identity);
    loadIni("../System.ini", cfg, settings);
  }

  ScratchDir dir;
  // Collects log text for the whole test. Tests that loop over cases open a LogCapture of their
  // own inside the loop, so that each case is checked against its own lines.
  LogCapture log;
  ConfigRecord cfg;
  util::Settings settings;
  util::IdentityConfig identity;
};

TEST_F(ConfigTest, NoFilesAtAllGiveTheDefaults) {
  load();
  EXPECT_EQ(cfg.SyncConfig.HTTPPort, ":1357");
  EXPECT_EQ(cfg.SyncConfig.Server, settings.DefaultSyncServer);
  EXPECT_EQ(cfg.Key.Pem, "./keys/server.pem");
#ifdef _WIN32
  EXPECT_EQ(ConnectionString(cfg.DbConfig, settings.OdbcDriver).value,
            "Driver={ODBC Driver 18 for SQL Server};Server={127.0.0.1,1433};"
            "Database={KOVASDBLocal};UID={sa};PWD={tirnbex};Encrypt={no};");
#else
  EXPECT_EQ(ConnectionString(cfg.DbConfig, settings.OdbcDriver).value,
            "Driver={FreeTDS};Server={127.0.0.1,1433};Database={KOVASDBLocal};UID={sa};"
            "PWD={tirnbex};Encrypt={no};TDS_Version={7.4};ClientCharset={UTF-8};");
#endif
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("\t打不开数据库配置文件!open ./config.json: No such file or directory\n"));
  EXPECT_THAT(text, HasSubstr("\t加载默认服务端配置\n"));
  EXPECT_THAT(text, HasSubstr("\t打开system.ini出错:open ../System.ini: No such file or directory\n"));
  EXPECT_THAT(text, HasSubstr("\t加载默认数据库配置\n"));
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAndExactSpellingWins) {
  writeConfig(R"({"syncconfig": {"httpport": ":9000", "SERVER": "sync.example:443"},
                  "KEY": {"pem": "a.pem"},
                  "SyncConfig": {"HTTPPort": ":9100"},
                  "unknown": [1, 2]})");
  load();
  // The object spelled exactly "SyncConfig" wins over "syncconfig".
  EXPECT_EQ(cfg.SyncConfig.HTTPPort, ":9100");
  // The object that loses is dropped whole, not merged: its SERVER value does not come through,
  // and the default fills the gap.
  EXPECT_EQ(cfg.SyncConfig.Server, settings.DefaultSyncServer);
  EXPECT_EQ(cfg.Key.Pem, "a.pem");
  // An unknown member, even one holding an array, is no error.
  EXPECT_THAT(log.text(), Not(HasSubstr("无法取得数据库配置")));
}

TEST_F(ConfigTest, ValidFileWithoutPemLeavesItEmpty) {
  writeConfig(R"({"SyncConfig": {"Server": "10.1.1.1:9443"}})");
  load();
  EXPECT_EQ(cfg.SyncConfig.Server, "10.1.1.1:9443");
  EXPECT_EQ(cfg.SyncConfig.HTTPPort, ":1357");
  // Server and HTTPPort get defaults when a valid file omits them, but the PEM path does not. Its
  // default appears only when the file could not be read or was rejected.
  EXPECT_EQ(cfg.Key.Pem, "");
}

TEST_F(ConfigTest, BadValueKeepsWhatCameBeforeIt) {
  // Members are read in file order and reading stops at the first bad value. In the first case
  // User precedes the bad HTTPPort and stays "u1"; in the second it follows and stays empty. The
  // same holds inside one object, as the two Port cases show.
  struct Case {
    const char* json;
    const char* wantUser;  // a DbConfig field: not touched by the sync defaults
    const char* wantErr;
  } cases[] = {
      {R"({"DbConfig": {"User": "u1"}, "SyncConfig": {"HTTPPort": 5}})", "u1",
       "json: cannot unmarshal number into field SyncConfig.HTTPPort of type string"},
      {R"({"SyncConfig": {"HTTPPort": 5}, "DbConfig": {"User": "u2"}})", "",
       "json: cannot unmarshal number into field SyncConfig.HTTPPort of type string"},
      {R"({"DbConfig": {"Port": "1433", "User": "u3"}})", "",
       "json: cannot unmarshal string into field DbConfig.Port of type int"},
      {R"({"DbConfig": {"User": "u4", "Port": 14.5}})", "u4",
       "json: cannot unmarshal number into field DbConfig.Port of type int"},
      {R"({"DbConfig": "x"})", "", "json: cannot unmarshal string into field Config.DbConfig of type object"},
      {R"([1])", "", "json: cannot unmarshal array into Config of type object"},
  };
  for (const Case& c : cases) {
    writeConfig(c.json);
    cfg = ConfigRecord{};
    // Shows that the sync defaults overwrite after a failure. If they only filled empty fields,
    // "stale" would survive and the check for ":1357" would fail.
    cfg.SyncConfig.HTTPPort = "stale";
    // Called directly rather than through load(), which would clear "stale" and then let loadIni,
    // finding no System.ini, put its own default user where an empty one is expected.
    loadConfig("./config.json", cfg, settings, identity);
    EXPECT_EQ(cfg.DbConfig.User, c.wantUser) << c.json;
    EXPECT_EQ(cfg.SyncConfig.HTTPPort, ":1357") << c.json;
    EXPECT_EQ(cfg.Key.Pem, "./keys/server.pem") << c.json;
    EXPECT_THAT(log.text(), HasSubstr(std::string("\t无法取得数据库配置！") + c.wantErr + "\n"))
        << c.json;
  }
}

TEST_F(ConfigTest, MalformedJsonNeverQuotesTheFile) {
  // The string is never closed, so the parse error arises within the password itself, where a
  // message quoting its surroundings would reveal it. Looking for just the first four characters
  // catches a partial quotation too.
  writeConfig(R"({"DbConfig": {"Password": "s3cr;et)");
  load();
  EXPECT_THAT(log.text(), HasSubstr("\t无法取得数据库配置！invalid JSON: "));
  EXPECT_THAT(log.text(), Not(HasSubstr("s3cr")));
  EXPECT_EQ(cfg.SyncConfig.HTTPPort, ":1357");
}

TEST_F(ConfigTest, SettingsMemberOverridesDefaults) {
  writeConfig(R"({"settings": {"resttoken": "tok", "OdbcDriver": "ODBC Driver 17 for SQL Server",
                               "DefaultSyncServer": "sync.local:9000"}})");
  load();
  EXPECT_EQ(settings.RestToken, "tok");
  EXPECT_EQ(settings.OdbcDriver, "ODBC Driver 17 for SQL Server");
  // The file names no sync server, so the default applies, and it is already the one set by
  // Settings in this same file. Settings must therefore be read before the sync defaults are
  // filled in.
  EXPECT_EQ(cfg.SyncConfig.Server, "sync.local:9000");
  EXPECT_EQ(settings.CipherKey, "mavro");

  writeConfig(R"({"Settings": {"RestToken": 12}})");
  load();
  EXPECT_THAT(log.text(), HasSubstr("\t无法取得服务设置！json: cannot unmarshal number into field "
                                    "Settings.RestToken of type string\n"));
}

TEST_F(ConfigTest, TheDownloadBoundsAreWholeNumbersFromOne) {
  writeConfig(R"({"Settings": {"PackageMaxBytes": 1048576, "downloadlowspeedseconds": 5}})");
  load();
  EXPECT_EQ(settings.PackageMaxBytes, 1048576);
  EXPECT_EQ(settings.DownloadLowSpeedSeconds, 5);
  // Not named in the file, so it keeps its default of 64 << 20, which is 67108864 bytes.
  EXPECT_EQ(settings.ScriptMaxBytes, std::int64_t{64} << 20);

  // Two values below 1, a fraction, a number written as a string, and 2^64 - 1, which is too large
  // for a signed 64-bit integer.
  for (const char* bad : {"0", "-1", "1.5", "\"1024\"", "18446744073709551615"}) {
    LogCapture caseLog;
    writeConfig(std::string(R"({"Settings": {"ScriptMaxBytes": )") + bad + "}}");
    load();
    // The message is checked in two pieces because the JSON type between them differs: the quoted
    // "1024" is a string, the others are numbers.
    EXPECT_THAT(caseLog.text(), HasSubstr("\t无法取得服务设置！json: cannot unmarshal ")) << bad;
    EXPECT_THAT(caseLog.text(), HasSubstr("into field Settings.ScriptMaxBytes of type positive int64\n")) << bad;
  }
}

TEST_F(ConfigTest, JsonNestedTooDeeplyIsAMalformedFile) {
  // The brackets balance, so depth alone is the reason for rejection. A limit on nesting keeps a
  // recursive reader from running out of stack on such input.
  writeConfig("{\"X\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  load();
  EXPECT_THAT(log.text(), HasSubstr("\t无法取得数据库配置！invalid JSON: nested deeper than 64 levels"));
  EXPECT_EQ(cfg.SyncConfig.HTTPPort, ":1357");
}

TEST_F(ConfigTest, IdentityMember) {
  writeConfig(R"({"Identity": {"TenantCode": "T01", "shopid": "S9"}})");
  load();
  EXPECT_EQ(identity.TenantCode, "T01");
  EXPECT_EQ(identity.ShopID, "S9");
  EXPECT_EQ(identity.ServerVer, "");
}

TEST_F(ConfigTest, IniCredentialsAreDecipheredAndFileIsSplit) {
  // The password contains ';' and '}', both of which have meaning in a connection string, so it
  // exercises deciphering and quoting together.
  writeIni("shop-pc,1500:KOVASDB", encipher("sa2"), encipher("p;w}d"));
  load();
  EXPECT_EQ(cfg.DbConfig.Server, "shop-pc");
  EXPECT_EQ(cfg.DbConfig.Port, 1500);
  EXPECT_EQ(cfg.DbConfig.DbName, "KOVASDB");
  EXPECT_EQ(cfg.DbConfig.User, "sa2");
  EXPECT_EQ(cfg.DbConfig.Password, "p;w}d");
  // The password cannot add keywords of its own.
  EXPECT_THAT(ConnectionString(cfg.DbConfig, "FreeTDS").value, HasSubstr(";PWD={p;w}d};"));
}

TEST_F(ConfigTest, UndecipherableCredentials) {
  // These values differ from both the INI credentials and the built-in defaults, so each result
  // below shows which source it came from.
  writeConfig(R"({"DbConfig": {"User": "cfguser", "Password": "cfgpass"}})");
  const std::string user = encipher("realuser");
  const std::string longUser = encipher("a longer login name");
  const std::string longPassword = encipher("a longer password");
  // The cut must fall inside the text. Twenty hexadecimal digits are 10 bytes: one whole 8-byte
  // block and 2 bytes over.
  ASSERT_GT(longUser.size(), 20u);
  const std::string kCut = "cipher text is not a whole number of 8-byte blocks";
  // A bad user name gives "sa" and leaves the JSON password alone. A password that cannot be
  // deciphered gives the default password and also leaves the JSON user, although the INI user was
  // readable. An empty or absent password is different: the INI user is taken, even when it is
  // empty, and the default password is used.
  struct Case {
    std::string name;
    std::string ini;  // the [DataBase] lines after File
    std::string wantUser;
    std::string wantPassword;
    std::string wantLog;
  } cases[] = {
      {"user name not hexadecimal", "UserName=XYZ\nPassword=" + encipher("pw"), "sa", "cfgpass",
       "\t解密用户名失败：encoding/hex: invalid byte: U+0058 'X'\n"},
      {"user name cut inside a block", "UserName=" + longUser.substr(0, 20) + "\nPassword=" + encipher("pw"),
       "sa", "cfgpass", "\t解密用户名失败：" + kCut + "\n"},
      {"password of an odd number of digits", "UserName=" + user + "\nPassword=ABC", "cfguser", "tirnbex",
       "\t解密密码失败：使用默认密码encoding/hex: odd length hex string\n"},
      {"password cut inside a block", "UserName=" + user + "\nPassword=" + longPassword.substr(0, 20),
       "cfguser", "tirnbex", "\t解密密码失败：使用默认密码" + kCut + "\n"},
      {"empty password", "UserName=" + user + "\nPassword=", "realuser", "tirnbex",
       "\tinfo\tdb/config.cpp:"},  // a plain fact of the file, not an error
      {"no password line", "UserName=" + user, "realuser", "tirnbex", "\tsystem.ini未设置数据库密码，使用默认密码\n"},
      {"nothing stored", "UserName=\nPassword=", "", "tirnbex", "\tsystem.ini未设置数据库密码，使用默认密码\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    WriteFile("../System.ini", "[DataBase]\nFile=h:db\n" + c.ini + "\n");
    load();
    EXPECT_EQ(cfg.DbConfig.User, c.wantUser);
    EXPECT_EQ(cfg.DbConfig.Password, c.wantPassword);
    EXPECT_THAT(caseLog.text(), HasSubstr(c.wantLog));
  }
}

TEST_F(ConfigTest, PortOutsideTheRangeIsLoggedAndTheDefaultUsed) {
  // Ports 1 to 65535 are accepted; text, zero, a negative, an empty or a larger number falls back
  // to 1433. Only the port is replaced: server and database name still come from File.
  struct Case {
    const char* file;
    int wantPort;
    bool logged;
  } cases[] = {
      {"shop-pc,1500:KOVAS", 1500, false}, {"shop-pc,65535:KOVAS", 65535, false},
      {"shop-pc,abc:KOVAS", 1433, true},   {"shop-pc,0:KOVAS", 1433, true},
      {"shop-pc,70000:KOVAS", 1433, true}, {"shop-pc,:KOVAS", 1433, true},
      {"shop-pc,-5:KOVAS", 1433, true},
  };
  for (const Case& c : cases) {
    LogCapture caseLog;
    writeIni(c.file, encipher("u"), encipher("p"));
    load();
    EXPECT_EQ(cfg.DbConfig.Port, c.wantPort) << c.file;
    EXPECT_EQ(cfg.DbConfig.Server, "shop-pc") << c.file;
    const std::string line = std::string("\tsystem.ini的File配置端口无效，使用默认端口1433：") + c.file + "\n";
    // Compares presence with the expected flag, so a valid port must not produce the line, just as
    // an invalid one must.
    EXPECT_EQ(caseLog.text().find(line) != std::string::npos, c.logged) << c.file;
  }
}

TEST_F(ConfigTest, LongIniLinesAreReadWhole) {
  // Hexadecimal doubles the length, so these lines run past 600 and 800 characters. A reader with
  // a small fixed line buffer would cut them and the deciphered values would differ.
  const std::string name(300, 'n');
  const std::string password = "p" + std::string(400, 'w');
  writeIni("shop-pc,1500:KOVASDB", encipher(name), encipher(password));
  load();
  EXPECT_EQ(cfg.DbConfig.User, name);
  EXPECT_EQ(cfg.DbConfig.Password, password);
  EXPECT_EQ(cfg.DbConfig.DbName, "KOVASDB");
  EXPECT_THAT(log.text(), Not(HasSubstr("打开system.ini出错")));
}

// A number no number type can hold ends the reading like any malformed file:
// the log line, then the defaults; never an exception out of start-up.
TEST_F(ConfigTest, NumbersBeyondRangeAreAMalformedFile) {
  // Four hundred nines lie far beyond the largest double, about 1.8e308, as does 1e400.
  const std::string digits400(400, '9');
  // The number spoils the file wherever it stands, even under the unknown member X. In the second
  // case a valid HTTPPort comes before it and still gives way to the default.
  const std::string cases[] = {
      R"({"X": 1e400})",
      R"({"SyncConfig": {"HTTPPort": ":9000"}, "X": )" + digits400 + "}",
      R"({"Settings": {"RestToken": -1e999}})",
      R"({"DbConfig": {"Port": -)" + digits400 + "}}",
  };
  for (const std::string& json : cases) {
    LogCapture caseLog;
    writeConfig(json);
    cfg = ConfigRecord{};
    loadConfig("./config.json", cfg, settings, identity);
    EXPECT_EQ(cfg.SyncConfig.HTTPPort, ":1357") << json.substr(0, 60);
    EXPECT_EQ(cfg.Key.Pem, "./keys/server.pem");
    EXPECT_THAT(caseLog.text(), HasSubstr("\t无法取得数据库配置！invalid JSON: number out of range at byte "));
    EXPECT_THAT(caseLog.text(), HasSubstr("\t加载默认服务端配置\n"));
    // The error gives a byte position and must not repeat the digits it could not hold.
    EXPECT_THAT(caseLog.text(), Not(HasSubstr("999999")));
  }
}

TEST_F(ConfigTest, FileWithoutDatabaseNameFallsBackToLocalDefaults) {
  // Without a ':' there is no database name, and the address falls back as a unit: server shop-pc
  // and port 1500 are given up too, while the credentials are still taken from the file.
  writeIni("shop-pc,1500", encipher("u"), encipher("p"));
  load();
  EXPECT_EQ(cfg.DbConfig.Server, "127.0.0.1");
  EXPECT_EQ(cfg.DbConfig.Port, 1433);
  EXPECT_EQ(cfg.DbConfig.DbName, "KOVASDBLocal");
  EXPECT_EQ(cfg.DbConfig.User, "u");
  EXPECT_THAT(log.text(), HasSubstr("\tsystem.ini的File配置缺少数据库名，使用默认数据库地址：shop-pc,1500\n"));
}

TEST_F(ConfigTest, SectionAndKeyNamesMatchExactly) {
  // Unlike the JSON keys, INI names are case-sensitive. The first section has the right key under
  // the wrong section name, the second the reverse, so neither File value is found.
  WriteFile("../System.ini", "[database]\nFile=x:y\n[DataBase]\nfile=a:b\n");
  load();
  EXPECT_EQ(cfg.DbConfig.DbName, "KOVASDBLocal");
}

TEST_F(ConfigTest, NoSecretReachesTheLog) {
  writeConfig(R"({"DbConfig": {"Password": "cfg-secret"}, "Settings": {"RestToken": "tok-secret"}})");
  // The two loads take different failure paths while log keeps the text of both. Here the password
  // is not hexadecimal; in the second load the leading G spoils the user name, with a readable
  // password beside it.
  writeIni("h:db", encipher("user"), "NOT-HEX-secret");
  load();
  writeIni("h:db", "G" + encipher("x"), encipher("ini-secret"));
  load();
  for (const char* secret : {"cfg-secret", "tok-secret", "NOT-HEX", "ini-secret", "tirnbex"}) {
    EXPECT_THAT(log.text(), Not(HasSubstr(secret))) << secret;
  }
}

TEST(ParseDbFile, Forms) {
  // The first ':' ends the address and a second one ends the database name, so "extra" is dropped.
  // Everything after the first comma must be a port, which makes "1500,9" invalid. An instance
  // name after a backslash stays part of the server.
  struct Case {
    const char* file;
    const char* server;
    int port;
    const char* db;
  } cases[] = {
      {"shop-pc,1433:KOVAS", "shop-pc", 1433, "KOVAS"},
      {"shop-pc\\SQLEXPRESS:KOVAS", "shop-pc\\SQLEXPRESS", 1433, "KOVAS"},
      {"shop-pc,abc:KOVAS", "shop-pc", -1, "KOVAS"},
      {"shop-pc:KOVAS:extra", "shop-pc", 1433, "KOVAS"},
      {"shop-pc,1500,9:KOVAS", "shop-pc", -1, "KOVAS"},
      {":KOVAS", "", 1433, "KOVAS"},
  };
  for (const Case& c : cases) {
    DbFile f = parseDbFile(c.file);
    EXPECT_EQ(f.Server, c.server) << c.file;
    EXPECT_EQ(f.Port, c.port < 0 ? 1433 : c.port) << c.file;  // -1: not a port, the default stands
    // Port already holds a usable 1433 here, so this flag is what tells a rejected port from one
    // that was simply not given.
    EXPECT_EQ(f.BadPort, c.port < 0) << c.file;
    EXPECT_EQ(f.DbName, c.db) << c.file;
    EXPECT_TRUE(f.HasDbName) << c.file;
  }
  EXPECT_FALSE(parseDbFile("shop-pc").HasDbName);
}

TEST(ConnectionStringTest, ServerForms) {
  // A named instance is written without a port, even though Port is set to 1433.
  DbSettings db{"shop-pc\\SQLEXPRESS", "D", "u", "p", 1433};
  EXPECT_THAT(ConnectionString(db, "FreeTDS").value, HasSubstr("Server={shop-pc\\SQLEXPRESS};"));
  db.Server = "shop-pc";
  db.Port = 0;  // no port known
  EXPECT_THAT(ConnectionString(db, "FreeTDS").value, HasSubstr("Server={shop-pc};"));
  db.Port = 1500;
  EXPECT_THAT(ConnectionString(db, "ODBC Driver 18 for SQL Server").value,
              ::testing::StartsWith("Driver={ODBC Driver 18 for SQL Server};Server={shop-pc,1500};"));
  // FreeTDS's own keywords go only to FreeTDS.
  EXPECT_THAT(ConnectionString(db, "ODBC Driver 18 for SQL Server").value, Not(HasSubstr("TDS_Version")));
}

// Each driver reads braces its own way: the Microsoft drivers take "}}" as one
// "}", FreeTDS takes the braced value literally up to the first "};".
TEST(ConnectionStringTest, BracesAsEachDriverReadsThem) {
  // Take "a};UID=x". FreeTDS would end the value at the first "};" and read UID=x as a keyword, so
  // the value is refused. The Microsoft form doubles the brace to "a}};UID=x", which stays one
  // value. "ends}" works with FreeTDS because in "{ends}};" the first "};" begins at the closing
  // brace.
  struct Case {
    std::string password;
    std::string freeTDS;  // the PWD part; empty: refused
    std::string microsoft;
  } cases[] = {
      {"P@ss;w0rd}x=1", "PWD={P@ss;w0rd}x=1};", "PWD={P@ss;w0rd}}x=1};"},
      {"ends}", "PWD={ends}};", "PWD={ends}}};"},
      {"}}", "PWD={}}};", "PWD={}}}}};"},
      {"a};UID=x", "", "PWD={a}};UID=x};"},
  };
  for (const Case& c : cases) {
    DbSettings db{"127.0.0.1", "D", "sa", c.password, 1433};
    auto [freeTDS, err] = ConnectionString(db, "FreeTDS");
    if (c.freeTDS.empty()) {
      EXPECT_EQ(err.Text(), "数据库连接参数PWD的值含有\"};\"，FreeTDS驱动无法接收，请修改该值") << c.password;
      // The error names the parameter but must not contain its value, which here is a password.
      EXPECT_EQ(err.Text().find(c.password), std::string::npos);
    } else {
      EXPECT_FALSE(err) << c.password;
      // The leading ';' and the Encrypt part that follows pin both ends of the value, so a stray
      // or missing brace cannot go unnoticed.
      EXPECT_THAT(freeTDS, HasSubstr(";" + c.freeTDS + "Encrypt={no};")) << c.password;
    }
    auto [microsoft, merr] = ConnectionString(db, "ODBC Driver 18 for SQL Server");
    EXPECT_FALSE(merr);
    EXPECT_THAT(microsoft, HasSubstr(";" + c.microsoft + "Encrypt={no};")) << c.password;
  }
}

}  // namespace
}  // namespace tenvo::db
