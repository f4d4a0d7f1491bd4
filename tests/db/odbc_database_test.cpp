#include "db/odbc_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "db/config.h"

namespace tenvo::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Opening through unixODBC and FreeTDS, whose diagnostics the cases name. The
// tests below it need no driver and run on Windows too.
#ifndef _WIN32
// A port on 127.0.0.1 that nothing listens on while the object lives: it is
// bound, so no one else takes it, but never listening, so connecting is refused.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(OdbcDatabaseTest, OpenFailsWithTheDriversDiagnosticsAndWithoutThePassword) {
  ClosedPort port;
  const std::string password = "Pw;d}s3cr3t!";
  DbSettings settings;
  settings.Server = "127.0.0.1";
  settings.Port = port.port();
  settings.DbName = "KOVASDBLocal";
  settings.User = "sa";
  settings.Password = password;

  struct Case {
    const char* driver;
    const char* diagnostic;  // what the error must name
  };
  const Case cases[] = {
      {"FreeTDS", "SQLSTATE 08001"},                   // the driver cannot reach the server
      {"NoSuchDriver", "Can't open lib 'NoSuchDriver'"},  // the driver manager finds no such driver
  };
  for (const Case& c : cases) {
    OdbcOptions options;
    options.loginTimeoutSeconds = 5;
    auto [db, err] = OdbcDatabase::Open(ConnectionString(settings, c.driver).value, options);
    EXPECT_EQ(db, nullptr) << c.driver;
    ASSERT_TRUE(err) << c.driver;
    EXPECT_THAT(err.Text(), HasSubstr(c.diagnostic));
    EXPECT_THAT(err.Text(), Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(err.Text(), Not(HasSubstr("PWD")));
  }
}
#endif

TEST(OdbcDatabaseTest, DiagnosticsListEveryRecord) {
  std::vector<odbc::DiagRecord> recs = {
      {"08001", 0, "[FreeTDS][SQL Server]Unable to connect to data source"},
      {"01000", 20009, "[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable"},
  };
  EXPECT_EQ(odbc::FormatDiagnostics(recs),
            "[FreeTDS][SQL Server]Unable to connect to data source (SQLSTATE 08001, native error 0); "
            "[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable (SQLSTATE 01000, native "
            "error 20009)");
}

TEST(OdbcDatabaseTest, OnlyConnectionFailuresRetireAConnection) {
  for (const char* s : {"08S01", "08001", "08003", "HYT01"}) EXPECT_TRUE(odbc::IsConnectionLost(s)) << s;
  for (const char* s : {"42S02", "23000", "HYT00", "40001", "01000", "HY000"}) {
    EXPECT_FALSE(odbc::IsConnectionLost(s)) << s;
  }
}

// A call that succeeded "with information" failed a statement of its batch
// when a record is an error; warnings and the server's informational
// messages (PRINT, a changed database) are not.
TEST(OdbcDatabaseTest, ErrorRecordsAreToldFromInformation) {
  for (const char* s : {"23000", "42S02", "22003", "40001", "HYT00", "HY000"}) {
    EXPECT_TRUE(odbc::IsErrorRecord({s, 2627, "error"})) << s;
  }
  for (const char* s : {"01000", "01004", "01S02", "00000"}) EXPECT_FALSE(odbc::IsErrorRecord({s, 5701, "info"})) << s;
}

TEST(OdbcDatabaseTest, PasswordIsRedactedInEveryForm) {
  struct Case {
    std::string connectionString;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Driver={ODBC Driver 18 for SQL Server};UID=sa;PWD={a;b}}c};Encrypt={no}", "a;b}c and a;b}c", "*** and ***"},
      {"Driver={FreeTDS};UID=sa;PWD={a;b}}c};Encrypt={no}", "a;b}}c and a;b}}c", "*** and ***"},
      {"Driver={FreeTDS};UID=sa;PWD={x}=1}", "x}=1 refused", "*** refused"},
      {"DRIVER=FreeTDS;pwd=hunter2;UID=sa", "login hunter2 failed", "login *** failed"},
      {"Driver=x;Password = tirnbex ;", "tirnbex", "***"},
      {"Driver=x;PWD=;UID=sa", "nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(odbc::RedactPassword(c.text, c.connectionString), c.want) << c.connectionString;
  }
  // The connection string the service builds.
  DbSettings settings;
  settings.Server = "127.0.0.1";
  settings.Password = "p}a;ss";
  for (const char* driver : {"FreeTDS", "ODBC Driver 18 for SQL Server"}) {
    EXPECT_EQ(odbc::RedactPassword("failed for p}a;ss", ConnectionString(settings, driver).value), "failed for ***")
        << driver;
  }
}

}  // namespace
}  // namespace tenvo::db
