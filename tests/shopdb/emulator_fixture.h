// A fresh emulated shop database in a scratch folder, with helpers that keep
// the tests about behaviour rather than plumbing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "db/database.h"
#include "shopdb/shopdb.h"
#include "support/locations.h"
#include "support/test_support.h"

namespace tenvo::shopdb {

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [db, err] = ShopDatabase::Open(Path());
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(db);
  }

  std::string Path() const { return (dir_.path() / "shop.db").string(); }

  void LoadShopSchema() {
    Error e = db_->RunScriptFile((tenvo::testing::ShopDbFixturesDir() / "shop_schema.sql").string());
    ASSERT_FALSE(e) << e.Text();
  }

  // Runs a batch that must succeed; returns the rows it changed.
  int64_t Run(std::string_view sql, const db::Params& params = {}) {
    auto [n, err] = db_->Exec(sql, params);
    EXPECT_FALSE(err) << sql << "\n" << err.Text();
    return n;
  }

  db::Table Select(std::string_view sql, const db::Params& params = {}) {
    auto [t, err] = db::QueryAll(*db_, sql, params);
    EXPECT_FALSE(err) << sql << "\n" << err.Text();
    return t;
  }

  // The one value of a one-row, one-column query.
  db::Value Scalar(std::string_view sql, const db::Params& params = {}) {
    db::Table t = Select(sql, params);
    if (t.rows.size() != 1 || t.rows[0].size() != 1) {
      ADD_FAILURE() << sql << ": expected one value, got " << t.rows.size() << " rows";
      return db::Null();
    }
    return t.rows[0][0];
  }

  // The error a batch fails with, on a connection of its own.
  SqlError Fail(std::string_view sql, const db::Params& params = {}) {
    BatchResult r = Conn().Execute(sql, params);
    EXPECT_TRUE(r.error) << sql << ": expected an error";
    return r.error;
  }

  Connection& Conn() {
    if (!conn_) {
      auto [c, err] = db_->Connect();
      EXPECT_FALSE(err) << err.Text();
      conn_ = std::move(c);
    }
    return *conn_;
  }

  tenvo::testing::ScratchDir dir_;
  std::unique_ptr<ShopDatabase> db_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace tenvo::shopdb
