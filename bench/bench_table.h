// The 8-column table of the row-to-SQL and upload benchmarks: a key, code
// and Unicode text, money, an integer, a float, a datetime and a note, as a
// shop's goods table has them. Filled in the emulator with N rows, and the
// same rows in a plain SQLite file for `sqlite3 .dump`.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "shopdb/shopdb.h"

namespace tenvo::bench {

inline constexpr const char* kBenchColumns =
    "(F_ID int NOT NULL PRIMARY KEY, F_CODE varchar(20) NULL, F_NAME nvarchar(50) NULL, F_PRICE money NULL, "
    "F_QTY int NULL, F_RATE float NULL, F_ADDED datetime NULL, F_NOTE nvarchar(100) NULL)";

struct BenchRow {
  std::string code, name, price, added, note;
  int qty;
  double rate;
};

inline BenchRow benchRow(int i) {
  char buf[64];
  BenchRow r;
  std::snprintf(buf, sizeof buf, "C%07d", i);
  r.code = buf;
  r.name = "商品 " + std::to_string(i) + " 'special'";
  std::snprintf(buf, sizeof buf, "%d.%02d00", i / 4, (i % 4) * 25);
  r.price = buf;
  r.qty = i % 100;
  r.rate = i / 7.0;
  std::snprintf(buf, sizeof buf, "2019-03-%02d %02d:%02d:%02d.%03d", 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60,
                (i % 333) * 3);
  r.added = buf;
  r.note = "备注 note for row " + std::to_string(i);
  return r;
}

inline std::string doubled(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

inline void check(const Error& err, const std::string& what) {
  if (err) throw std::runtime_error(what + ": " + err.Text());
}

// Creates the table in the emulator and fills it with rows [from, to), 500
// rows a statement, in one transaction.
inline void fillEmulator(shopdb::ShopDatabase& db, const std::string& table, int from, int to, bool create = true) {
  if (create) check(db.RunScript("CREATE TABLE " + table + " " + kBenchColumns), "create " + table);
  auto [tx, err] = db.Begin();
  check(err, "begin");
  for (int at = from; at < to; at += 500) {
    std::string sql = "insert into " + table + " values ";
    for (int i = at; i < to && i < at + 500; ++i) {
      BenchRow r = benchRow(i);
      char rate[40];
      std::snprintf(rate, sizeof rate, "%.17g", r.rate);
      sql += i > at ? ",(" : "(";
      sql += std::to_string(i) + ",'" + r.code + "',N'" + doubled(r.name) + "'," + r.price + "," +
             std::to_string(r.qty) + "," + rate + ",'" + r.added + "',N'" + doubled(r.note) + "')";
    }
    check(tx->Exec(sql).err, "insert");
  }
  check(tx->Commit(), "commit");
}

// The same rows in a plain SQLite database.
inline void fillSqlite(const std::string& file, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + file);
  auto exec = [&](const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(text);
    }
  };
  exec("CREATE TABLE T_BENCH (F_ID INTEGER PRIMARY KEY, F_CODE TEXT, F_NAME TEXT, F_PRICE NUMERIC, F_QTY INTEGER, "
       "F_RATE REAL, F_ADDED TEXT, F_NOTE TEXT)");
  exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO T_BENCH VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    BenchRow r = benchRow(i);
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_text(st, 2, r.code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, r.price.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 5, r.qty);
    sqlite3_bind_double(st, 6, r.rate);
    sqlite3_bind_text(st, 7, r.added.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, r.note.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec("COMMIT");
  sqlite3_close(db);
}

}  // namespace tenvo::bench
