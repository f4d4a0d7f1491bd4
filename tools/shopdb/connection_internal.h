// What the files of Connection share beyond connection.h: the one-step
// transaction that DDL and the other catalog changes run in, and a prefix
// test. Not for use outside connection.cpp and its siblings.
#pragma once

#include <string_view>

#include "shopdb/connection.h"

namespace tenvo::shopdb {

namespace connection_internal {

inline bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace connection_internal

template <class Fn>
SqlError Connection::atomic(Fn fn) {
  bool own = sqlite3_get_autocommit(db_) != 0;
  if (SqlError e = exec(own ? "BEGIN IMMEDIATE" : "SAVEPOINT sdb_step")) return e;
  SqlError e = fn();
  if (e) {
    if (own) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(db_, "ROLLBACK TO sdb_step; RELEASE sdb_step", nullptr, nullptr, nullptr);
    }
    return e;
  }
  return exec(own ? "COMMIT" : "RELEASE sdb_step");
}

}  // namespace tenvo::shopdb
