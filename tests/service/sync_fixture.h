// The jobs of bills, receptions and bookkeeping end to end: the shop
// database (the emulator in-process, or through ODBC and its TDS endpoint)
// with the document and bookkeeping tables, the real clients over TLS, and
// syncserver-sim applying what it receives to its central copy, which the
// tests open beside it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/config.h"
#include "model/row_read.h"
#include "rpc/clients.h"
#include "rpc/conn.h"
#include "shopdb/shopdb.h"
#include "support/document_tables.h"
#include "support/shop_db_fixture.h"
#include "support/syncserver_sim.h"
#include "util/identity.h"

namespace tenvo::service::testing {

class SyncTest : public tenvo::testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (HasFatalFailure()) return;
    savedConfig_ = db::Config;
    if (documentTables_) {
      run(tenvo::testing::kDocumentTables);
      run(tenvo::testing::kExtraChildTables);
      run(tenvo::testing::kBookkeepingTables);
    }
    startServer();
    if (HasFatalFailure()) return;
    auto [central, err] = shopdb::ShopDatabase::Open(sim.DbPath());
    ASSERT_FALSE(err) << err.Text();
    centralDb = std::move(central);
    if (documentTables_) {
      ASSERT_FALSE(centralDb->RunScript(tenvo::testing::kExtraChildTables));
    }
  }

  void TearDown() override {
    base.reset();
    logs.reset();
    autoIds.reset();
    rpc::CloseRPC();
    db::Config = savedConfig_;
    centralDb.reset();
    ShopDbTest::TearDown();
  }

  // Starts (or starts again, on the same central database) the simulator,
  // with `extra` on its command line, and connects to it.
  void startServer(const std::vector<std::string>& extra = {}) {
    ASSERT_EQ(sim.Start("sync", extra), "");
    base.reset();
    logs.reset();
    autoIds.reset();
    rpc::CloseRPC();
    db::Config.SyncConfig.Server = sim.Address();
    db::Config.Key.Pem = tenvo::testing::TestCerts::Get().File("ca.pem").string();
    // Every call carries tenant "T100" and shop "S01".
    util::ServiceOptions options;
    options.Identity.TenantCode = "T100";
    options.Identity.ShopID = "S01";
    ASSERT_FALSE(rpc::InitRPC(options));
    base = std::make_unique<rpc::SynBaseTableServiceClient>(rpc::RPCConn);
    logs = std::make_unique<rpc::UpdateLogServiceClient>(rpc::RPCConn);
    autoIds = std::make_unique<rpc::AutoIdServiceClient>(rpc::RPCConn);
  }

  // Runs statements on the central copy, failing the test on an error.
  void runCentral(const std::string& sql) {
    Error err = centralDb->RunScript(sql);
    ASSERT_FALSE(err) << err.Text() << "\n" << sql;
  }

  // The first column of every row of a query, as text.
  static std::vector<std::string> column(db::Database& on, const std::string& sql) {
    auto [t, err] = db::QueryAll(on, sql);
    EXPECT_FALSE(err) << err.Text() << "\n" << sql;
    std::vector<std::string> out;
    for (const db::Row& r : t.rows) out.push_back(model::textOf(r.at(0)));
    return out;
  }
  std::vector<std::string> local(const std::string& sql) { return column(*shop, sql); }
  std::vector<std::string> central(const std::string& sql) { return column(*centralDb, sql); }

  // The rows of a table (the columns named), ordered by F_ID, in the shop and
  // in the central copy, value for value.
  void expectCentralHasShopRows(const std::string& table, const std::string& columns = "*") {
    const std::string sql = "select " + columns + " from " + table + " order by F_ID";
    auto [mine, merr] = db::QueryAll(*shop, sql);
    auto [theirs, terr] = db::QueryAll(*centralDb, sql);
    ASSERT_FALSE(merr) << merr.Text();
    ASSERT_FALSE(terr) << terr.Text();
    ASSERT_EQ(mine.rows.size(), theirs.rows.size()) << table;
    for (size_t r = 0; r < mine.rows.size(); ++r) {
      for (size_t c = 0; c < mine.columns.size(); ++c) {
        EXPECT_TRUE(mine.rows[r][c] == theirs.rows[r][c])
            << table << " row " << r + 1 << " " << mine.columns[c] << ": " << db::Describe(mine.rows[r][c]) << " is "
            << db::Describe(theirs.rows[r][c]) << " centrally";
      }
    }
  }

  tenvo::testing::Simulator sim;
  std::unique_ptr<rpc::SynBaseTableServiceClient> base;
  std::unique_ptr<rpc::UpdateLogServiceClient> logs;
  std::unique_ptr<rpc::AutoIdServiceClient> autoIds;
  std::unique_ptr<shopdb::ShopDatabase> centralDb;

  // The bill, reception and bookkeeping tables with their registry rows in
  // the shop (and the extra child tables on both sides); the base-table
  // tests go without them.
  bool documentTables_ = true;

 private:
  db::ConfigRecord savedConfig_;
};

}  // namespace tenvo::service::testing
