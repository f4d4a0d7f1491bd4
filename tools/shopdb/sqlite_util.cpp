#include "shopdb/sqlite_util.h"

#include <utility>

namespace tenvo::shopdb {

Stmt::Stmt(sqlite3* db, std::string_view sql) {
  rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
}

Stmt::~Stmt() {
  sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), rc_(other.rc_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    rc_ = other.rc_;
  }
  return *this;
}

Stmt& Stmt::Bind(int index, int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Stmt& Stmt::BindCell(int index, const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kNull: sqlite3_bind_null(stmt_, index); break;
    case Cell::Kind::kInt: sqlite3_bind_int64(stmt_, index, c.i); break;
    case Cell::Kind::kReal: sqlite3_bind_double(stmt_, index, c.r); break;
    case Cell::Kind::kText:
      sqlite3_bind_text(stmt_, index, c.s.data(), static_cast<int>(c.s.size()), SQLITE_TRANSIENT);
      break;
    case Cell::Kind::kBlob:
      sqlite3_bind_blob(stmt_, index, c.s.data(), static_cast<int>(c.s.size()), SQLITE_TRANSIENT);
      break;
  }
  return *this;
}

int Stmt::Step() {
  return stmt_ ? sqlite3_step(stmt_) : rc_;
}

int64_t Stmt::Int(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
           : std::string();
}

bool Stmt::IsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

Cell ColumnCell(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return Cell::Int(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: return Cell::Real(sqlite3_column_double(stmt, col));
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_column_text(stmt, col);
      return Cell::Text(
          std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, col))));
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt, col);
      int n = sqlite3_column_bytes(stmt, col);
      return Cell::Blob(n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string());
    }
    default: return Cell();
  }
}

Cell ValueCell(sqlite3_value* v) {
  Cell c;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: c = Cell::Int(sqlite3_value_int64(v)); break;
    case SQLITE_FLOAT: c = Cell::Real(sqlite3_value_double(v)); break;
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_value_text(v);
      c = Cell::Text(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v))));
      break;
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(v);
      int n = sqlite3_value_bytes(v);
      c = Cell::Blob(n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string());
      break;
    }
    default: break;
  }
  return c;
}

void ResultCell(sqlite3_context* ctx, const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kNull: sqlite3_result_null(ctx); break;
    case Cell::Kind::kInt: sqlite3_result_int64(ctx, c.i); break;
    case Cell::Kind::kReal: sqlite3_result_double(ctx, c.r); break;
    case Cell::Kind::kText: sqlite3_result_text(ctx, c.s.data(), static_cast<int>(c.s.size()), SQLITE_TRANSIENT); break;
    case Cell::Kind::kBlob: sqlite3_result_blob(ctx, c.s.data(), static_cast<int>(c.s.size()), SQLITE_TRANSIENT); break;
  }
}

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string QuoteText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace tenvo::shopdb
