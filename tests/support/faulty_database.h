// Databases that misbehave on purpose, around a real one, to show how
// callers treat a statement that fails or a result that breaks off.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"

namespace tenvo::testing {

// Delegates to a real database but fails every statement that contains
// `needle`, to show how callers treat one failing statement among many. The
// error is a failure, or of the kind `make` gives (Error::BadRow, say), to
// show that a caller's context keeps it.
class FailingDatabase : public db::Database {
 public:
  FailingDatabase(db::Database& inner, std::string needle, Error (*make)(std::string) = &Error::New)
      : inner_(inner), needle_(std::move(needle)), make_(make) {}

  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
    if (sql.find(needle_) != std::string_view::npos) return {nullptr, failure()};
    return inner_.Query(sql, params);
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override {
    if (sql.find(needle_) != std::string_view::npos) return {0, failure()};
    return inner_.Exec(sql, params);
  }
  Result<std::unique_ptr<db::Tx>> Begin() override { return inner_.Begin(); }
  Result<std::unique_ptr<db::Connection>> Hold() override { return inner_.Hold(); }

 private:
  Error failure() const { return make_("injected failure on " + needle_); }
  db::Database& inner_;
  std::string needle_;
  Error (*make_)(std::string);
};

// Delegates to a real database, but a query that contains `needle` breaks
// off after `after` rows with an error, as a result does when the link to
// the server is lost half-way through.
class BreakingDatabase : public db::Database {
 public:
  static constexpr const char* kBroken = "injected: the connection was lost";

  BreakingDatabase(db::Database& inner, std::string needle, size_t after)
      : inner_(inner), needle_(std::move(needle)), after_(after) {}

  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
    auto r = inner_.Query(sql, params);
    if (r.err || sql.find(needle_) == std::string_view::npos) return r;
    return {std::make_unique<BrokenRows>(std::move(r.value), after_), Error()};
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override { return inner_.Exec(sql, params); }
  Result<std::unique_ptr<db::Tx>> Begin() override { return inner_.Begin(); }
  Result<std::unique_ptr<db::Connection>> Hold() override { return inner_.Hold(); }

 private:
  class BrokenRows : public db::Rows {
   public:
    BrokenRows(std::unique_ptr<db::Rows> inner, size_t after) : inner_(std::move(inner)), left_(after) {}
    const std::vector<std::string>& Columns() const override { return inner_->Columns(); }
    const std::vector<db::ColumnType>& ColumnTypes() const override { return inner_->ColumnTypes(); }
    bool Next() override {
      if (left_ == 0) {
        err_ = Error::New(kBroken);
        return false;
      }
      --left_;
      bool more = inner_->Next();
      err_ = inner_->Err();
      return more;
    }
    const db::Row& Current() const override { return inner_->Current(); }
    Error Err() const override { return err_; }

   private:
    std::unique_ptr<db::Rows> inner_;
    size_t left_;
    Error err_;
  };

  db::Database& inner_;
  std::string needle_;
  size_t after_;
};

// Delegates to a real database, but a transaction that ran a statement
// containing `needle` does not commit: Commit rolls it back and fails, as when
// the connection breaks at the commit.
class CommitFailingDatabase : public db::Database {
 public:
  static constexpr const char* kFailed = "injected: the commit failed";

  CommitFailingDatabase(db::Database& inner, std::string needle) : inner_(inner), needle_(std::move(needle)) {}

  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
    return inner_.Query(sql, params);
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override { return inner_.Exec(sql, params); }
  Result<std::unique_ptr<db::Tx>> Begin() override {
    auto [tx, err] = inner_.Begin();
    if (err) return {nullptr, err};
    return {std::make_unique<FailingTx>(std::move(tx), needle_), Error()};
  }
  Result<std::unique_ptr<db::Connection>> Hold() override { return inner_.Hold(); }

 private:
  class FailingTx : public db::Tx {
   public:
    FailingTx(std::unique_ptr<db::Tx> inner, const std::string& needle) : inner_(std::move(inner)), needle_(needle) {}
    Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
      touched_ = touched_ || sql.find(needle_) != std::string_view::npos;
      return inner_->Query(sql, params);
    }
    Result<int64_t> Exec(std::string_view sql, const db::Params& params) override {
      touched_ = touched_ || sql.find(needle_) != std::string_view::npos;
      return inner_->Exec(sql, params);
    }
    Error Commit() override {
      if (!touched_) return inner_->Commit();
      (void)inner_->Rollback();
      return Error::New(kFailed);
    }
    Error Rollback() override { return inner_->Rollback(); }
    void Discard() override { inner_->Discard(); }

   private:
    std::unique_ptr<db::Tx> inner_;
    const std::string& needle_;
    bool touched_ = false;
  };

  db::Database& inner_;
  std::string needle_;
};

// Delegates to a real database, but in its transactions a statement that
// contains `needle` fails without reaching the server, as when the link
// breaks at that moment and the connection comes back as it was. Before
// failing it notes the session id (@@SPID) of that connection in `failedOn`,
// so a test can tell whether the pool hands it out again.
class TxStatementFailingDatabase : public db::Database {
 public:
  static constexpr const char* kFailed = "injected: the statement did not reach the server";

  TxStatementFailingDatabase(db::Database& inner, std::string needle) : inner_(inner), needle_(std::move(needle)) {}

  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
    return inner_.Query(sql, params);
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override { return inner_.Exec(sql, params); }
  Result<std::unique_ptr<db::Tx>> Begin() override {
    auto [tx, err] = inner_.Begin();
    if (err) return {nullptr, err};
    return {std::make_unique<FailingTx>(std::move(tx), *this), Error()};
  }
  Result<std::unique_ptr<db::Connection>> Hold() override { return inner_.Hold(); }

  std::vector<std::string> failedOn;

 private:
  class FailingTx : public db::Tx {
   public:
    FailingTx(std::unique_ptr<db::Tx> inner, TxStatementFailingDatabase& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
      if (Error e = check(sql)) return {nullptr, e};
      return inner_->Query(sql, params);
    }
    Result<int64_t> Exec(std::string_view sql, const db::Params& params) override {
      if (Error e = check(sql)) return {0, e};
      return inner_->Exec(sql, params);
    }
    Error Commit() override { return inner_->Commit(); }
    Error Rollback() override { return inner_->Rollback(); }
    void Discard() override { inner_->Discard(); }

   private:
    Error check(std::string_view sql) {
      if (sql.find(owner_.needle_) == std::string_view::npos) return Error();
      auto [t, err] = db::QueryAll(*inner_, "select @@SPID");
      owner_.failedOn.push_back(err || t.rows.empty() ? err.Text() : db::AsText(t.rows[0][0]));
      return Error::New(kFailed);
    }
    std::unique_ptr<db::Tx> inner_;
    TxStatementFailingDatabase& owner_;
  };

  db::Database& inner_;
  std::string needle_;
};

}  // namespace tenvo::testing
