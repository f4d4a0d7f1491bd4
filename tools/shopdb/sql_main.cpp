// shopdb-sql: runs one T-SQL batch against an emulated database and prints
// what comes back; the demo's way to change and show the shop and central
// databases while the service runs.
//
//   shopdb-sql --server HOST,PORT --user U --password P [--database NAME] SQL
//   shopdb-sql --db FILE SQL
//
// --server reaches a running shopdb-server the way the service does, through
// unixODBC and FreeTDS; --db opens an emulator database file in this process
// (syncserver-sim's central copy, say, which it keeps open meanwhile). SQL
// "-" is read from standard input. A batch that begins with SELECT or WITH
// prints its rows as a table under a header line; any other prints how many
// rows it changed. Errors go to standard error and end with status 1; wrong
// usage ends with status 2.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/config.h"
#include "db/odbc_database.h"
#include "shopdb/shopdb.h"

namespace {

using namespace tenvo;

int usage(const std::string& problem) {
  std::fprintf(stderr,
               "shopdb-sql: %s\n"
               "usage: shopdb-sql --server HOST,PORT --user U --password P [--database NAME] SQL\n"
               "       shopdb-sql --db FILE SQL\n"
               "SQL \"-\" is read from standard input.\n",
               problem.c_str());
  return 2;
}

// The first word of the batch, upper-cased, after blanks and comments.
std::string firstWord(const std::string& sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.compare(i, 2, "--") == 0) {
      i = sql.find('\n', i);
      if (i == std::string::npos) return "";
      continue;
    }
    if (sql.compare(i, 2, "/*") == 0) {
      i = sql.find("*/", i + 2);
      if (i == std::string::npos) return "";
      i += 2;
      continue;
    }
    break;
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return word;
}

// Columns a UTF-8 text takes on a terminal: East Asian wide characters two,
// every other character one.
size_t displayWidth(const std::string& s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + static_cast<size_t>(len) > s.size()) len = 1;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    width += wide ? 2 : 1;
    i += static_cast<size_t>(len);
  }
  return width;
}

void printTable(const db::Table& t) {
  std::vector<std::vector<std::string>> cells;
  cells.push_back(t.columns);
  for (const db::Row& row : t.rows) {
    std::vector<std::string> line;
    for (const db::Value& v : row) line.push_back(db::IsNull(v) ? "NULL" : db::AsText(v));
    cells.push_back(std::move(line));
  }
  std::vector<size_t> widths(t.columns.size(), 0);
  for (const auto& line : cells) {
    for (size_t c = 0; c < line.size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], displayWidth(line[c]));
    }
  }
  for (size_t r = 0; r < cells.size(); ++r) {
    std::string out;
    for (size_t c = 0; c < cells[r].size() && c < widths.size(); ++c) {
      if (c) out += "  ";
      out += cells[r][c];
      if (c + 1 < widths.size()) out.append(widths[c] - displayWidth(cells[r][c]), ' ');
    }
    std::cout << out << "\n";
    if (r == 0) {
      std::string rule;
      for (size_t c = 0; c < widths.size(); ++c) rule += (c ? "  " : "") + std::string(widths[c], '-');
      std::cout << rule << "\n";
    }
  }
  std::cout << "(" << t.rows.size() << (t.rows.size() == 1 ? " row)\n" : " rows)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  std::vector<std::string> positional;
  const std::vector<std::string> known = {"server", "user", "password", "database", "db"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(2);
      std::string value;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.erase(eq);
      } else {
        if (i + 1 >= argc) return usage("--" + name + " wants a value");
        value = argv[++i];
      }
      if (std::find(known.begin(), known.end(), name) == known.end()) return usage("unknown flag --" + name);
      args[name] = value;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1) return usage("give exactly one SQL batch");
  if (args.count("db") == args.count("server")) return usage("give either --db or --server");

  std::string sql = positional[0];
  if (sql == "-") sql.assign(std::istreambuf_iterator<char>(std::cin), {});

  std::unique_ptr<db::Database> database;
  if (args.count("db")) {
    auto [opened, err] = shopdb::ShopDatabase::Open(args["db"]);
    if (err) {
      std::fprintf(stderr, "shopdb-sql: %s\n", err.Text().c_str());
      return 1;
    }
    database = std::move(opened);
  } else {
    db::DbSettings settings;
    const std::string& server = args["server"];
    const size_t comma = server.find(',');
    settings.Server = server.substr(0, comma);
    settings.Port = comma == std::string::npos ? 1433 : std::atoi(server.c_str() + comma + 1);
    settings.DbName = args.count("database") ? args["database"] : "KOVASDBLocal";
    settings.User = args["user"];
    settings.Password = args["password"];
    db::OdbcOptions options;
    options.pool.maxOpen = 1;
    auto [connection, cerr] = db::ConnectionString(settings, "FreeTDS");
    if (cerr) {
      std::fprintf(stderr, "shopdb-sql: %s\n", cerr.Text().c_str());
      return 1;
    }
    auto [opened, err] = db::OdbcDatabase::Open(connection, options);
    if (err) {
      std::fprintf(stderr, "shopdb-sql: %s\n", err.Text().c_str());
      return 1;
    }
    database = std::move(opened);
  }

  const std::string word = firstWord(sql);
  if (word == "SELECT" || word == "WITH") {
    auto [table, err] = db::QueryAll(*database, sql);
    if (err) {
      std::fprintf(stderr, "shopdb-sql: %s\n", err.Text().c_str());
      return 1;
    }
    printTable(table);
    return 0;
  }
  auto [changed, err] = database->Exec(sql);
  if (err) {
    std::fprintf(stderr, "shopdb-sql: %s\n", err.Text().c_str());
    return 1;
  }
  std::cout << "(" << changed << (changed == 1 ? " row changed)\n" : " rows changed)\n");
  return 0;
}
