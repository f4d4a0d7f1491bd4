// A shop database for tests of the models and the jobs: the emulator on a
// scratch file with the control tables and a few base tables, reached
// in-process or through the ODBC backend and the emulator's TDS endpoint.
#pragma once

#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/faulty_database.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace tenvo::testing {

inline constexpr const char* kControlTables = R"(
CREATE TABLE T_SYN_BASETABLE (
  F_TABLENAME varchar(50) NOT NULL PRIMARY KEY, F_SHOPID varchar(20) NULL,
  F_LASTDATETIME datetime NULL, F_PRIORITY int NULL, F_REMARK varchar(200) NULL,
  F_UPDATEINDEX int NULL, F_ISFILTERSHOPID int NULL, SYS_CHANGE_VERSION bigint NULL,
  Key_Col_Name varchar(50) NULL, Key_Col_Type varchar(20) NULL, F_ISGO int NULL,
  F_FKColName varchar(50) NULL);
CREATE TABLE T_SYSTEM (F_ID varchar(50) NOT NULL PRIMARY KEY, F_VALUE nvarchar(500) NULL,
  F_REMARK nvarchar(200) NULL, F_TYPE varchar(20) NULL, F_VERSION varchar(20) NULL,
  F_ADDDATE datetime NULL);
CREATE TABLE T_DISPOSE (F_ID varchar(50) NOT NULL PRIMARY KEY, F_MONTH datetime NULL);
CREATE TABLE T_GOODS (F_ID varchar(20) NOT NULL PRIMARY KEY, F_NAME nvarchar(50) NULL,
  F_PRICE money NULL);
CREATE TABLE T_WORKER (F_ID int NOT NULL PRIMARY KEY, F_NAME nvarchar(50) NULL);
CREATE TABLE T_ROOM (F_ID nvarchar(20) NOT NULL PRIMARY KEY, F_NAME nvarchar(50) NULL);
CREATE TABLE T_PRICE (F_SHOPID varchar(20) NOT NULL, F_GOODSID varchar(20) NOT NULL,
  F_PRICE money NULL, CONSTRAINT PK_T_PRICE PRIMARY KEY (F_SHOPID, F_GOODSID));
CREATE TABLE T_NOTE (F_TEXT nvarchar(100) NULL);
)";

// The model under test talks to `db`: the emulator in-process, or, when the
// environment says TENVO_DB_BACKEND=odbc, the service's own ODBC backend through
// FreeTDS to the emulator's TDS endpoint on the same file. Set-up scripts
// always run in-process (`shop`).
class ShopDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = dir.path() / "shop.db";
    auto [opened, err] = shopdb::ShopDatabase::Open(file.string());
    ASSERT_FALSE(err) << err.Text();
    shop = opened.get();
    run(kControlTables);
    const char* backend = std::getenv("TENVO_DB_BACKEND");
    if (backend != nullptr && std::string(backend) == "odbc") {
      server = std::make_unique<ShopDbServer>(file, "sa", "p;wd-" + std::to_string(::getpid()));
      ASSERT_TRUE(server->ready()) << server->process().Stderr();
      auto [odbc, oerr] = db::OdbcDatabase::Open(server->ConnectionString());
      ASSERT_FALSE(oerr) << oerr.Text();
      db = std::move(odbc);
      emulator = std::move(opened);
    } else {
      db = std::move(opened);
    }
  }
  void TearDown() override {
    db.reset();
    server.reset();
  }

  // Runs one or more statements, failing the test on an error.
  void run(const std::string& sql) {
    Error err = shop->RunScript(sql);
    ASSERT_FALSE(err) << err.Text() << "\n" << sql;
  }

  void enableChangeTracking() {
    run("ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON");
    run("ALTER TABLE T_GOODS ENABLE CHANGE_TRACKING");
    run("ALTER TABLE T_WORKER ENABLE CHANGE_TRACKING");
  }

  ScratchDir dir;
  std::unique_ptr<ShopDbServer> server;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<shopdb::ShopDatabase> emulator;  // set-up handle when db is ODBC
  shopdb::ShopDatabase* shop = nullptr;
};

}  // namespace tenvo::testing
