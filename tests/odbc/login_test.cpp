// Logging in to the shop database through FreeTDS with passwords that hold the
// characters a connection string is built from, against the emulator's TDS
// endpoint, the way the service connects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/config.h"
#include "db/odbc_database.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace tenvo::db {
namespace {

using tenvo::testing::ScratchDir;
using tenvo::testing::ShopDbServer;

TEST(FreeTdsLogin, PasswordsWithBracesSemicolonsAndEqualsLogIn) {
  ScratchDir dir;
  for (const std::string password : {"P@ss;w0rd}x=1", "ends}", "}}", "{a}b"}) {
    SCOPED_TRACE(password);
    ShopDbServer server(dir.path() / "shop.db", "sa", password);
    ASSERT_TRUE(server.ready()) << server.process().Stderr();
    DbSettings settings{"127.0.0.1", "KOVASDBLocal", "sa", password, server.port()};
    auto [connection, cerr] = ConnectionString(settings, "FreeTDS");
    ASSERT_FALSE(cerr) << cerr.Text();
    auto [db, err] = OdbcDatabase::Open(connection, OdbcOptions{{}, 5});
    ASSERT_FALSE(err) << err.Text();
    auto [one, qerr] = QueryAll(*db, "select 1");
    ASSERT_FALSE(qerr) << qerr.Text();
    EXPECT_EQ(one.rows.size(), 1u);

    // The login is checked: one character off is refused, and the error
    // does not show the password.
    settings.Password = password + "x";
    auto [wrong, werr] = OdbcDatabase::Open(ConnectionString(settings, "FreeTDS").value, OdbcOptions{{}, 5});
    EXPECT_TRUE(werr);
    EXPECT_THAT(werr.Text(), ::testing::HasSubstr("18456"));
    EXPECT_EQ(werr.Text().find(settings.Password), std::string::npos);
  }
}

}  // namespace
}  // namespace tenvo::db
