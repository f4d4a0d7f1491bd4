// The statements the connection carries out itself rather than SQLite: DDL
// (CREATE, ALTER and DROP of tables and indexes, change tracking), ALTER
// DATABASE, SET options and transactions, each parsed into its Plan.
#include <map>
#include <vector>

#include "shopdb/translator_internal.h"

namespace tenvo::shopdb::translate_internal {

namespace {

// Reads a parenthesized column list, each item a name with an optional ASC or DESC. The key comes
// in by value with its name and kind already set and goes back with the columns added.
KeyDef keyColumns(Nodes group, KeyDef key) {
  for (Nodes c : splitCommas(group)) {
    if (c.empty() || !isName(c[0]) || c.size() > 2 ||
        (c.size() == 2 && !isWord(c[1], "ASC") && !isWord(c[1], "DESC"))) {
      // The lines below read c[0] without another test, so they count on syntaxAt not returning
      // for an empty item.
      syntaxAt(c, 0);
    }
    key.columns.push_back(c[0].tok.text);
    // Pushed for every column, also without DESC, so that both vectors share their indexes.
    key.descending.push_back(c.size() == 2 && isWord(c[1], "DESC"));
  }
  return key;
}

// WITH (PAD_INDEX = OFF, ...) and ON [PRIMARY] after a key or table: storage
// options, without meaning here.
size_t skipStorage(Nodes n, size_t i) {
  // Loops because the clauses may come in either order. The result is the first node not skipped,
  // which callers compare with the size to reject leftovers.
  while (i < n.size()) {
    if (wordAt(n, i, "WITH") && groupAt(n, i + 1)) {
      i += 2;
    } else if ((wordAt(n, i, "ON") || wordAt(n, i, "TEXTIMAGE_ON")) && i + 1 < n.size() && !n[i + 1].group) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

Plan createTable(Writer& w, Nodes n) {
  // Skips CREATE and TABLE; chain then moves i past the dotted name.
  size_t i = 2;
  std::string written;
  bool star = false;
  std::vector<std::string> parts = w.chain(n, &i, &star);
  // One part, or two with dbo as the first, is accepted; a database or server prefix is refused
  // along with other schemas.
  if (star || parts.size() > 2 || (parts.size() == 2 && !SameName(parts[0], "dbo"))) {
    fail(Unsupported("schemas other than dbo"));
  }
  CreateTable t;
  t.name = parts.back();
  if (!t.name.empty() && t.name[0] == '#') fail(Unsupported("temporary tables (" + t.name + ")"));
  if (!groupAt(n, i)) syntaxAt(n, i);
  for (Nodes def : splitCommas(n[i].kids)) {
    size_t k = 0;
    std::string constraintName;
    if (isWord(def[0], "CONSTRAINT")) {
      if (def.size() < 2 || !isName(def[1])) syntaxAt(def, 1);
      constraintName = def[1].tok.text;
      // From here k marks how far the definition has been read; a value other than 0 means a
      // constraint name came first.
      k = 2;
    }
    if (wordAt(def, k, "PRIMARY") || wordAt(def, k, "UNIQUE")) {
      KeyDef key;
      key.name = constraintName;
      key.kind = isWord(def[k], "PRIMARY") ? KeyInfo::Kind::kPrimaryKey : KeyInfo::Kind::kUnique;
      // PRIMARY KEY is two words and UNIQUE one. The next line looks back at k - 1 to make sure
      // that the second word was KEY.
      k += key.kind == KeyInfo::Kind::kPrimaryKey ? 2 : 1;
      if (key.kind == KeyInfo::Kind::kPrimaryKey && !isWord(def[k - 1], "KEY")) syntaxAt(def, k - 1);
      // Read past without being recorded in the key.
      if (wordAt(def, k, "CLUSTERED") || wordAt(def, k, "NONCLUSTERED")) ++k;
      if (!groupAt(def, k)) syntaxAt(def, k);
      t.keys.push_back(keyColumns(def[k].kids, key));
      k = skipStorage(def, k + 1);
      if (k != def.size()) syntaxAt(def, k);
      continue;
    }
    if (wordAt(def, k, "CHECK") || wordAt(def, k, "FOREIGN")) fail(Unsupported(def[k].tok.upper + " constraints"));
    // A constraint name was read but no known constraint followed, so this cannot be a column
    // either.
    if (k != 0) syntaxAt(def, k);
    // The column's position is the number collected so far. A key declared inline on the column
    // goes into the same list as the table-level ones.
    t.columns.push_back(w.columnDef(def, t.columns.size(), &t.keys));
  }
  i = skipStorage(n, i + 1);
  if (i != n.size()) syntaxAt(n, i);
  return t;
}

Plan alterTable(Writer& w, Nodes n) {
  size_t i = 2;
  std::string written;
  bool star = false;
  std::vector<std::string> parts = w.chain(n, &i, &star);
  std::string table = parts.back();
  if (wordAt(n, i, "ENABLE") || wordAt(n, i, "DISABLE")) {
    TableTracking t;
    t.table = table;
    t.enable = isWord(n[i], "ENABLE");
    if (!(i + 1 < n.size() && n[i + 1].tok.Is("CHANGE_TRACKING")))
      fail(Unsupported("ALTER TABLE ... " + n[i].tok.upper + " " + (i + 1 < n.size() ? spelling(n[i + 1]) : "")));
    i += 2;
    // WITH is read only for ENABLE; after DISABLE it stays unread and the size check below rejects
    // it.
    if (t.enable && wordAt(n, i, "WITH") && groupAt(n, i + 1)) {
      Nodes opt = n[i + 1].kids;
      // Exactly three nodes are allowed: the option name, the equals sign, and ON or OFF.
      if (opt.size() != 3 || !opt[0].tok.Is("TRACK_COLUMNS_UPDATED") || !isSym(opt[1], "=") ||
          !(isWord(opt[2], "ON") || isWord(opt[2], "OFF"))) {
        syntaxAt(opt, 0);
      }
      t.trackColumns = isWord(opt[2], "ON");
      i += 2;
    }
    if (i != n.size()) syntaxAt(n, i);
    return t;
  }
  if (wordAt(n, i, "ADD")) {
    ++i;
    // Tested before the column loop, which would otherwise take the constraint's first word for a
    // column name.
    if (wordAt(n, i, "CONSTRAINT") || wordAt(n, i, "PRIMARY") || wordAt(n, i, "UNIQUE") || wordAt(n, i, "CHECK") ||
        wordAt(n, i, "FOREIGN")) {
      fail(Unsupported("ALTER TABLE ... ADD constraints"));
    }
    AddColumns a;
    a.table = table;
    // Starts over at the table name, because chain only split it into parts, while the columns the
    // table already has are needed here.
    size_t at = 2;
    auto info = w.target(n, &at, &written);  // 208 for a missing table
    std::vector<KeyDef> keys;
    for (Nodes def : splitCommas(n.subspan(i))) {
      // New columns are numbered after the existing ones: with three in the table, two added ones
      // get positions 3 and 4.
      a.columns.push_back(w.columnDef(def, info->columns.size() + a.columns.size(), &keys));
    }
    // The keys are collected only to notice that a definition declared one.
    if (!keys.empty()) fail(Unsupported("adding PRIMARY KEY or UNIQUE columns"));
    return a;
  }
  fail(Unsupported("ALTER TABLE ... " + (i < n.size() ? spelling(n[i]) : std::string())));
}

Plan alterDatabase(TranslateContext& ctx, Nodes n) {
  size_t i = 2;
  if (i >= n.size() || !(isName(n[i]) || isWord(n[i], "CURRENT"))) syntaxAt(n, i);
  // Only the database the context names can be altered, by its name or as CURRENT.
  if (!isWord(n[i], "CURRENT") && !SameName(n[i].tok.text, ctx.DatabaseName())) {
    fail(SqlError::Make(msg::kDatabaseNotFound,
                        "User does not have permission to alter database '" + n[i].tok.text +
                            "', the database does not exist, or the database is not in a state "
                            "that allows access checks.",
                        14));
  }
  ++i;
  if (!wordAt(n, i, "SET")) syntaxAt(n, i);
  ++i;
  if (i < n.size() && n[i].tok.Is("READ_COMMITTED_SNAPSHOT")) {
    // SQL Server waits for other connections of the database to end before
    // it changes the option; the emulator changes it at once.
    if (!wordAt(n, i + 1, "ON") && !wordAt(n, i + 1, "OFF")) syntaxAt(n, i + 1);
    if (i + 2 != n.size()) syntaxAt(n, i + 2);
    DatabaseSnapshot d;
    d.readCommittedSnapshot = isWord(n[i + 1], "ON");
    return d;
  }
  if (!(i < n.size() && n[i].tok.Is("CHANGE_TRACKING"))) {
    fail(Unsupported("ALTER DATABASE ... SET " + (i < n.size() ? spelling(n[i]) : std::string())));
  }
  ++i;
  DatabaseTracking d;
  // Both parts are optional: "= ON" may stand alone or before a list in parentheses, and the list
  // may stand without it to change options.
  if (symAt(n, i, "=")) {
    if (!wordAt(n, i + 1, "ON") && !wordAt(n, i + 1, "OFF")) syntaxAt(n, i + 1);
    d.enable = isWord(n[i + 1], "ON");
    i += 2;
  }
  if (groupAt(n, i)) {
    for (Nodes opt : splitCommas(n[i].kids)) {
      if (opt.size() >= 3 && opt[0].tok.Is("CHANGE_RETENTION") && isSym(opt[1], "=") &&
          opt[2].tok.kind == TokenKind::kNumber) {
        int64_t count = std::stoll(opt[2].tok.text);
        // A number without a unit counts as days. Everything is stored in minutes, so 2 DAYS
        // becomes 2 * 1440 = 2880 and 36 HOURS becomes 2160.
        std::string unit = opt.size() > 3 ? opt[3].tok.upper : "DAYS";
        if (opt.size() > 4) syntaxAt(opt, 4);
        if (unit == "DAYS")
          count *= 1440;
        else if (unit == "HOURS")
          count *= 60;
        else if (unit != "MINUTES")
          syntaxAt(opt, 3);
        d.retentionMinutes = count;
      } else if (opt.size() == 3 && opt[0].tok.Is("AUTO_CLEANUP") && isSym(opt[1], "=") &&
                 (isWord(opt[2], "ON") || isWord(opt[2], "OFF"))) {
        d.autoCleanup = isWord(opt[2], "ON");
      } else {
        syntaxAt(opt, 0);
      }
    }
    ++i;
  }
  // Besides leftovers this rejects a bare SET CHANGE_TRACKING, which would ask for nothing.
  if (i != n.size() || (!d.enable && !d.retentionMinutes && !d.autoCleanup)) syntaxAt(n, i);
  return d;
}

Plan setOption(Writer& w, Nodes n) {
  size_t i = 1;
  // Assigning a variable is valid T-SQL, so it is reported as unsupported rather than as a syntax
  // error.
  if (i < n.size() && !n[i].group && n[i].tok.kind == TokenKind::kVariable)
    fail(Unsupported("variables (" + n[i].tok.text + ")"));
  if (i >= n.size() || n[i].group) syntaxAt(n, i);
  std::string option = n[i].tok.upper;
  // Options that are merely accepted return this plan with its fields untouched; those that carry
  // a setting fill them in first.
  SetOption s;
  // Requires ON or OFF to be the last node of the statement, so callers need no check of their own
  // for leftovers.
  auto onOff = [&](size_t at) {
    if (!wordAt(n, at, "ON") && !wordAt(n, at, "OFF")) syntaxAt(n, at);
    if (at + 1 != n.size()) syntaxAt(n, at + 1);
    return isWord(n[at], "ON");
  };
  if (option == "NOCOUNT" || option == "XACT_ABORT") {
    s.option = option == "NOCOUNT" ? SetOption::Option::kNoCount : SetOption::Option::kXactAbort;
    s.on = onOff(i + 1);
    return s;
  }
  if (option == "IDENTITY_INSERT") {
    ++i;
    std::string written;
    // Moves i past the table name, which is why onOff gets i here and not i + 1.
    auto table = w.target(n, &i, &written);
    s.option = SetOption::Option::kIdentityInsert;
    s.table = table->name;
    s.on = onOff(i);
    return s;
  }
  if (option == "LOCK_TIMEOUT") {
    // The sign is a node of its own, so with it the number sits one place further on.
    bool negative = symAt(n, i + 1, "-");  // -1: wait for ever
    size_t at = i + 1 + (negative ? 1 : 0);
    if (at + 1 != n.size() || n[at].group || n[at].tok.kind != TokenKind::kNumber) syntaxAt(n, at);
    s.option = SetOption::Option::kLockTimeout;
    s.value = std::stoll(n[at].tok.text) * (negative ? -1 : 1);
    return s;
  }
  if (option == "TRANSACTION") {
    std::string level;
    // Joins the remaining words with single spaces, so the spacing in the source does not matter
    // and anything extra makes the comparison fail.
    for (size_t k = i + 1; k < n.size(); ++k) level += (level.empty() ? "" : " ") + n[k].tok.upper;
    // SQLite transactions are serializable, which none of these levels forbids.
    if (level == "ISOLATION LEVEL READ COMMITTED" || level == "ISOLATION LEVEL REPEATABLE READ" ||
        level == "ISOLATION LEVEL SERIALIZABLE") {
      return s;
    }
    fail(Unsupported("SET TRANSACTION " + level));
  }
  // Any single value is accepted.
  if (option == "TEXTSIZE" && i + 2 == n.size()) return s;
  if (option == "DATEFORMAT" && i + 2 == n.size() &&
      (SameName(n[i + 1].tok.text, "mdy") || SameName(n[i + 1].tok.text, "ymd"))) {
    return s;  // year-first dates read the same either way; mdy is the default
  }
  if (option == "LANGUAGE" && i + 2 == n.size() && SameName(n[i + 1].tok.text, "us_english")) return s;
  // Numeric options at the value the emulator always behaves by.
  static const std::map<std::string, std::string, std::less<>> kFixedValues = {
      {"DATEFIRST", "7"},  // us_english: weeks start on Sunday
      {"ROWCOUNT", "0"},   // no limit
  };
  if (auto it = kFixedValues.find(option); it != kFixedValues.end() && i + 2 == n.size()) {
    // Compared as written, so only the exact spelling in the table passes; any other value is
    // refused rather than silently ignored.
    if (n[i + 1].tok.kind == TokenKind::kNumber && n[i + 1].tok.text == it->second) return s;
    fail(Unsupported("SET " + option + " " + spelling(n[i + 1])));
  }
  // ON/OFF options, alone or listed ("SET ANSI_NULLS, QUOTED_IDENTIFIER ON"),
  // with the settings under which the emulator behaves as SQL Server does:
  // the defaults drivers restate at login. ARITHABORT OFF changes nothing
  // while ANSI_WARNINGS is ON.
  struct Accepted {
    // Whether each setting may be asked for: ANSI_NULLS accepts only ON, ARITHABORT both.
    bool on, off;
  };
  static const std::map<std::string, Accepted, std::less<>> kToggles = {
      {"ANSI_NULLS", {true, false}},
      {"QUOTED_IDENTIFIER", {true, false}},
      {"ANSI_PADDING", {true, false}},
      {"ANSI_WARNINGS", {true, false}},
      {"ARITHABORT", {true, true}},
      {"CONCAT_NULL_YIELDS_NULL", {true, false}},
      {"ANSI_NULL_DFLT_ON", {true, false}},
      {"ANSI_NULL_DFLT_OFF", {false, true}},
      {"IMPLICIT_TRANSACTIONS", {false, true}},
      {"CURSOR_CLOSE_ON_COMMIT", {false, true}},
      {"NUMERIC_ROUNDABORT", {false, true}},
      {"ARITHIGNORE", {false, true}},
      {"FMTONLY", {false, true}},
      {"NO_BROWSETABLE", {false, true}},
      {"NOEXEC", {false, true}},
      {"PARSEONLY", {false, true}},
      {"FORCEPLAN", {false, true}},
  };
  size_t k = i;
  std::vector<std::string> names;
  // Stops at the first name not in the table. In a list such as "ANSI_NULLS, FOO ON", k then rests
  // on FOO, the check for a closing ON or OFF fails, and the statement ends as unsupported.
  while (k < n.size() && !n[k].group && kToggles.count(n[k].tok.upper)) {
    names.push_back(n[k].tok.upper);
    ++k;
    if (!symAt(n, k, ",")) break;
    ++k;
  }
  if (!names.empty() && k + 1 == n.size() && (isWord(n[k], "ON") || isWord(n[k], "OFF"))) {
    bool on = isWord(n[k], "ON");
    for (const std::string& name : names) {
      const Accepted& a = kToggles.at(name);
      // One refused name fails the whole list: "ANSI_NULLS, ARITHABORT OFF" is rejected although
      // ARITHABORT alone could be OFF.
      if (!(on ? a.on : a.off)) fail(Unsupported("SET " + name + (on ? " ON" : " OFF")));
    }
    return s;
  }
  fail(Unsupported("SET " + option));
}

Plan transaction(Nodes n) {
  Transaction t;
  // Needs at least one node.
  const std::string& first = n[0].tok.upper;
  size_t i = 1;
  if (first == "BEGIN") {
    if (!wordAt(n, 1, "TRAN") && !wordAt(n, 1, "TRANSACTION")) {
      // BEGIN without TRAN opens a statement block, which gets its own message instead of a syntax
      // error.
      fail(Unsupported(n.size() > 1 ? "BEGIN " + spelling(n[1]) : "BEGIN ... END blocks"));
    }
    t.op = Transaction::Op::kBegin;
  } else if (first == "SAVE") {
    // SAVE TRAN needs its save-point name.
    if (!wordAt(n, 1, "TRAN") && !wordAt(n, 1, "TRANSACTION")) syntaxAt(n, 1);
    if (n.size() < 3 || !isName(n[2])) syntaxAt(n, 2);
    t.op = Transaction::Op::kSave;
  } else {
    // Whatever is not BEGIN, SAVE or COMMIT becomes a rollback, so callers must pass only these
    // statements and ROLLBACK.
    t.op = first == "COMMIT" ? Transaction::Op::kCommit : Transaction::Op::kRollback;
  }
  // The word is optional after COMMIT and ROLLBACK, which also take WORK; BEGIN and SAVE have
  // already checked theirs.
  if (wordAt(n, i, "TRAN") || wordAt(n, i, "TRANSACTION") || (first != "BEGIN" && i < n.size() && n[i].tok.Is("WORK")))
    ++i;
  // The name is optional here, except for SAVE, which tested for it above.
  if (i < n.size() && isName(n[i])) t.name = n[i++].tok.text;  // transaction or save-point name
  if (i != n.size()) syntaxAt(n, i);
  return t;
}

Plan dropStatement(Writer& w, Nodes n) {
  if (wordAt(n, 1, "TABLE")) {
    DropTables d;
    size_t i = 2;
    if (wordAt(n, i, "IF") && wordAt(n, i + 1, "EXISTS")) {
      d.ifExists = true;
      i += 2;
    }
    for (Nodes name : splitCommas(n.subspan(i))) {
      size_t j = 0;
      bool star = false;
      std::vector<std::string> parts = w.chain(name, &j, &star);
      // Each item must be a name and nothing more; what chain leaves over is an error.
      if (j != name.size() || star) syntaxAt(name, j);
      if (parts.size() == 2 && !SameName(parts[0], "dbo")) fail(InvalidObject(parts[0] + "." + parts[1]));
      d.names.push_back(parts.back());
    }
    return d;
  }
  if (wordAt(n, 1, "INDEX")) {
    DropIndex d;
    size_t i = 2;
    bool star = false;
    // Two spellings are read: "ix ON t", and the older "t.ix", where the table is part of the
    // name.
    std::vector<std::string> parts = w.chain(n, &i, &star);
    if (wordAt(n, i, "ON")) {
      ++i;
      d.name = parts.back();
      d.table = w.chain(n, &i, &star).back();
    } else if (parts.size() >= 2) {
      d.name = parts.back();
      // Counting from the end lets a schema come first: dbo.t.ix gives table t and index ix.
      d.table = parts[parts.size() - 2];
    } else {
      syntaxAt(n, i);
    }
    if (i != n.size()) syntaxAt(n, i);
    return d;
  }
  fail(Unsupported("DROP " + (n.size() > 1 ? spelling(n[1]) : std::string())));
}

Plan createIndex(Writer& w, Nodes n) {
  // Starts right after CREATE, since UNIQUE and CLUSTERED may come before INDEX.
  size_t i = 1;
  CreateIndex c;
  c.key.kind = KeyInfo::Kind::kIndex;
  if (wordAt(n, i, "UNIQUE")) {
    c.key.kind = KeyInfo::Kind::kUniqueIndex;
    ++i;
  }
  // Accepted, but not kept in the plan.
  if (wordAt(n, i, "CLUSTERED") || wordAt(n, i, "NONCLUSTERED")) ++i;
  if (!wordAt(n, i, "INDEX")) fail(Unsupported("CREATE " + (i < n.size() ? spelling(n[i]) : std::string())));
  ++i;
  if (i >= n.size() || !isName(n[i])) syntaxAt(n, i);
  c.key.name = n[i++].tok.text;
  if (!wordAt(n, i, "ON")) syntaxAt(n, i);
  ++i;
  bool star = false;
  c.table = w.chain(n, &i, &star).back();
  if (!groupAt(n, i)) syntaxAt(n, i);
  // The key passes through by value, so the kind and name set above come back together with the
  // columns.
  c.key = keyColumns(n[i].kids, c.key);
  ++i;
  if (i < n.size() && n[i].tok.Is("INCLUDE") && groupAt(n, i + 1)) i += 2;  // covering columns: a storage matter
  // Refused rather than skipped: without its filter a unique index would also constrain the rows
  // the filter leaves out.
  if (wordAt(n, i, "WHERE")) fail(Unsupported("filtered indexes"));
  i = skipStorage(n, i);
  if (i != n.size()) syntaxAt(n, i);
  return c;
}

}  // namespace tenvo::shopdb::translate_internal
