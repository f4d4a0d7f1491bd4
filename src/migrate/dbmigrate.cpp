#include "migrate/dbmigrate.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "log/logger.h"
#include "migrate/script_dir.h"
#include "migrate/script_file.h"
#include "platform/platform.h"

namespace tenvo::migrate {

namespace {

constexpr const char* kTableExistsSql = "select count(*) from sys.tables where name = ?";
constexpr const char* kCreateTableSql =
    "create table gorp_migrations (id varchar(255) not null primary key, applied_at datetime null)";
constexpr const char* kRecordedSql = "select id from gorp_migrations";
constexpr const char* kInsertSql = "insert into gorp_migrations (id, applied_at) values (?, ?)";
constexpr const char* kDeleteSql = "delete from gorp_migrations where id = ?";

constexpr const char* kHandling = " handling ";
constexpr const char* kMsgScriptStarts = "执行脚本：";
constexpr const char* kErrStopped = "服务停止，运行在脚本之间结束；已完成 ";
constexpr const char* kErrStoppedLeft = " 个，未执行 ";
constexpr const char* kErrStoppedEnd = " 个";

// Creates the bookkeeping table when the database has none.
Error ensureTable(db::Database& db) {
  auto [t, err] = db::QueryAll(db, kTableExistsSql, {db::Str(kMigrationsTable)});
  if (err) return err;
  if (!t.rows.empty() && !t.rows[0].empty() && db::AsText(t.rows[0][0]) != "0") return Error();
  return db.Exec(kCreateTableSql).err;
}

Result<std::set<std::string>> recordedIds(db::Database& db) {
  auto [t, err] = db::QueryAll(db, kRecordedSql);
  if (err) return {{}, err};
  std::set<std::string> ids;
  for (const db::Row& r : t.rows) ids.insert(db::AsText(r[0]));
  return {std::move(ids), Error()};
}

db::Value localNow() {
  std::tm tm = platform::ToLocalTime(std::time(nullptr)).tm;
  return db::DateTime{{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, {tm.tm_hour, tm.tm_min, tm.tm_sec, 0}};
}

// The row of the script in gorp_migrations: inserted when it went up,
// deleted when it came down. The name is a bound value, never SQL text.
Error record(db::Executor& ex, const std::string& name, bool down) {
  if (down) return ex.Exec(kDeleteSql, {db::Str(name)}).err;
  return ex.Exec(kInsertSql, {db::Str(name), localNow()}).err;
}

Error handling(const Error& err, const std::string& name) { return err.Rewrite(err.Text() + kHandling + name); }

// Runs one script's part and records it, in one transaction unless the part
// asks for none.
Error apply(db::Database& db, const std::string& name, const ScriptPart& part, bool down) {
  if (part.noTransaction) {
    for (const std::string& statement : part.statements) {
      if (Error err = db.Exec(statement).err) return handling(err, name);
    }
    if (Error err = record(db, name, down)) return handling(err, name);
    return Error();
  }
  auto [tx, err] = db.Begin();
  if (err) return handling(err, name);
  for (const std::string& statement : part.statements) {
    if (Error e = tx->Exec(statement).err) {
      // The script's error is the one reported; a rollback that fails closes
      // the connection, and the server rolls back.
      (void)tx->Rollback();
      return handling(e, name);
    }
  }
  if (Error e = record(*tx, name, down)) {
    (void)tx->Rollback();
    return handling(e, name);
  }
  if (Error e = tx->Commit()) return handling(e, name);
  return Error();
}

struct Planned {
  std::string name;
  ScriptPart part;
};

// The scripts of this run in the order they run, each read and parsed.
Result<std::vector<Planned>> plan(const DBMigrate& m, const std::vector<std::string>& files,
                                  const std::set<std::string>& recorded) {
  const std::set<std::string> present(files.begin(), files.end());
  for (const std::string& id : recorded) {
    if (!present.count(id)) {
      return {{}, Error::New("gorp_migrations 中记录的脚本 " + id + " 在脚本目录中不存在")};
    }
  }
  std::vector<std::string> names;
  if (m.IsDownDir) {
    size_t count = 0;  // up to and including the last recorded script
    for (size_t i = 0; i < files.size(); ++i) {
      if (recorded.count(files[i])) count = i + 1;
    }
    names.assign(files.rbegin() + static_cast<std::ptrdiff_t>(files.size() - count), files.rend());
  } else {
    for (const std::string& f : files) {
      if (!recorded.count(f)) names.push_back(f);
    }
  }
  std::vector<Planned> out;
  for (const std::string& name : names) {
    auto [text, rerr] = ReadScript(m.MigrateDir, name);
    if (rerr) return {{}, rerr};
    auto [script, perr] = ParseMigration(text, m.LineSeparator);
    if (perr) return {{}, perr.Wrap("脚本 " + name + " 格式错误：")};
    out.push_back({name, m.IsDownDir ? std::move(script.down) : std::move(script.up)});
  }
  return {std::move(out), Error()};
}

void reportDone(const char* direction, size_t applied) {
  std::tm tm = platform::ToLocalTime(std::time(nullptr)).tm;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s 脚本%s完成！ 影响脚本数量:  %zu\n", stamp, direction, applied);
  std::fflush(stderr);
}

}  // namespace

Error DBMigrate::Run() const { return RunUntilStopped(nullptr).err; }

RunOutcome DBMigrate::RunUntilStopped(const std::atomic<bool>* stop) const {
  const char* direction = IsDownDir ? "降级" : "升级";
  RunOutcome out;
  out.beforeAnyScript = true;
  auto fail = [&](const Error& err) {
    out.err = err.Wrap(std::string("脚本") + direction + "发生错误: ");
    return out;
  };

  if (Db == nullptr) return fail(Error::New("没有数据库连接"));
  if (Driver != "mssql") return fail(Error::New("不支持的数据库类型：" + Driver));
  auto files = ListScripts(MigrateDir);
  if (files.err) return fail(files.err);
  if (Error err = ensureTable(*Db)) return fail(err);
  auto recorded = recordedIds(*Db);
  if (recorded.err) return fail(recorded.err);
  out.recordedBefore = recorded.value.size();
  auto scripts = plan(*this, files.value, recorded.value);
  if (scripts.err) return fail(scripts.err);
  out.planned = scripts.value.size();

  for (const Planned& s : scripts.value) {
    if (stop && stop->load()) {
      out.stopped = true;
      return fail(Error::New(kErrStopped + std::to_string(out.applied) + kErrStoppedLeft +
                             std::to_string(out.planned - out.applied) + kErrStoppedEnd));
    }
    out.beforeAnyScript = false;
    log::Logger.info(std::string(kMsgScriptStarts) + s.name,
                     {{"方向", direction}, {"序号", std::to_string(out.applied + 1) + "/" + std::to_string(out.planned)}});
    if (Error err = apply(*Db, s.name, s.part, IsDownDir)) {
      out.failedScript = s.name;
      return fail(err);
    }
    ++out.applied;
  }
  reportDone(direction, scripts.value.size());
  return out;
}

}  // namespace tenvo::migrate
