// Small RAII helpers over the SQLite C API, used by every emulator file.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "shopdb/sql_type.h"

namespace tenvo::shopdb {

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  int rc() const { return rc_; }  // the result of preparing
  sqlite3_stmt* get() const { return stmt_; }
  Stmt& Bind(int index, int64_t v);
  Stmt& Bind(int index, std::string_view text);
  Stmt& BindNull(int index);
  Stmt& BindCell(int index, const Cell& c);
  int Step();  // SQLITE_ROW, SQLITE_DONE or an error code
  int64_t Int(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

Cell ColumnCell(sqlite3_stmt* stmt, int col);
Cell ValueCell(sqlite3_value* v);
void ResultCell(sqlite3_context* ctx, const Cell& c);

// "name" with embedded quotes doubled, for SQLite text.
std::string QuoteName(std::string_view name);
// 'text' with embedded quotes doubled.
std::string QuoteText(std::string_view text);

}  // namespace tenvo::shopdb
