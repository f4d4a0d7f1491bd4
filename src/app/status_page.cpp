#include "app/status_page.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "app/http_service.h"
#include "db/config.h"
#include "db/session_settings.h"
#include "lib/version.h"
#include "log/logger.h"
#include "model/synbasetable.h"
#include "sched/job_board.h"
#include "util/identity.h"

namespace tenvo::app {

namespace {

using Json = nlohmann::ordered_json;

// The page's reads, all on one held connection whose statements wait for
// another session's lock at most waitMs and then fail with error 1222 (SQL
// Server's "Lock request time out period exceeded"), so that a job holding
// a table never holds up the page. SET LOCK_TIMEOUT lasts for the session,
// and pooled connections keep their session: the guard sets it back to SQL
// Server's default (wait for ever) when the page is done, and a connection
// where that fails is closed instead of pooled.
class BoundedWaits final : public db::Database {
 public:
  explicit BoundedWaits(db::Database& inner) {
    auto [conn, err] = inner.Hold();
    conn_ = std::move(conn);
    err_ = err;
    if (!err_) {
      waits_.emplace(*conn_, "SET LOCK_TIMEOUT -1");
      err_ = waits_->Set(fmt::format("SET LOCK_TIMEOUT {}", kStatusLockWaitMs));
    }
  }

  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
    if (err_) return {nullptr, err_};
    return conn_->Query(sql, params);
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override {
    if (err_) return {0, err_};
    return conn_->Exec(sql, params);
  }
  Result<std::unique_ptr<db::Tx>> Begin() override {
    return {nullptr, Error::New("the status page does not open transactions")};
  }
  Result<std::unique_ptr<db::Connection>> Hold() override {
    return {nullptr, Error::New("the status page holds one connection only")};
  }

 private:
  std::unique_ptr<db::Connection> conn_;
  std::optional<db::SessionSettings> waits_;  // restores before conn_ goes
  Error err_;
};

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(const db::Date& date) {
  int64_t y = date.year;
  const int64_t m = date.month, d = date.day;
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Json timeOrNull(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? Json(log::FormatTime(*t)) : Json(nullptr);
}

// A date-time the shop database keeps as the local clock reading, as the log
// writes times. Text (a column of another type) is shown as it is.
Json dbTime(const db::Value& v) {
  using namespace std::chrono;
  auto fromLocal = [](const db::Date& d, const db::Time& t) -> std::optional<system_clock::time_point> {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    const std::time_t secs = std::mktime(&tm);
    if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
    return system_clock::from_time_t(secs) + milliseconds(t.nanos / 1000000);
  };
  std::optional<system_clock::time_point> at;
  if (const auto* dt = std::get_if<db::DateTime>(&v)) {
    at = fromLocal(dt->date, dt->time);
  } else if (const auto* d = std::get_if<db::Date>(&v)) {
    at = fromLocal(*d, db::Time{});
  } else if (const auto* off = std::get_if<db::DateTimeOffset>(&v)) {
    // Stored with its own offset: move it to UTC, then show it in local time.
    const db::DateTime& l = off->local;
    at = system_clock::time_point(days(daysFromCivil(l.date)) + hours(l.time.hour) + minutes(l.time.minute) +
                                  seconds(l.time.second) - minutes(off->offsetMinutes)) +
         milliseconds(l.time.nanos / 1000000);
  } else if (std::holds_alternative<db::Text>(v)) {
    return db::AsText(v);
  }
  return at ? Json(log::FormatTime(*at)) : Json(nullptr);
}

const char* kindName(int isGo) {
  switch (isGo) {
    case 0: return "both";
    case model::kDownloadTable: return "download";
    case model::kUploadTable: return "upload";
    case model::kFirstDownloadTable: return "first-download";
    case model::kDocumentChildTable: return "document-child";
  }
  return "unknown";
}

Json registry(db::Database& db) {
  auto [tables, err] = model::SynBaseTable{&db}.GetAll();
  if (err) return Json{{"error", err.Text()}, {"tables", nullptr}};
  Json rows = Json::array();
  for (const model::SynBaseTable& t : tables) {
    rows.push_back(Json{
        {"table", t.BaseTableName},
        {"kind", t.IsGo},
        {"kindName", kindName(t.IsGo)},
        {"watermark", t.SysChangeVersion},
        {"fullTransferDue", t.SysChangeVersion == model::kFullTransferMark},
        {"lastSync", dbTime(t.LastDateTime)},
    });
  }
  return Json{{"error", nullptr}, {"tables", std::move(rows)}};
}

// The rows of an upload stream by state: "unsent" (0 or NULL: not yet in a
// batch) and "sending" (6: in the batch sent and not yet confirmed).
Json waiting(db::Database& db, const char* table, const char* stateColumn) {
  const std::string sql = fmt::format(
      "SELECT ISNULL(SUM(CASE WHEN {1} = 0 OR {1} IS NULL THEN 1 ELSE 0 END), 0) AS unsent, "
      "ISNULL(SUM(CASE WHEN {1} = 6 THEN 1 ELSE 0 END), 0) AS sending FROM {0}",
      table, stateColumn);
  Json out{{"table", table}, {"error", nullptr}, {"unsent", nullptr}, {"sending", nullptr}};
  auto [result, err] = db::QueryAll(db, sql);
  if (!err && (result.rows.size() != 1 || result.rows[0].size() != 2)) {
    err = Error::New("unexpected result of the count");
  }
  if (err) {
    out["error"] = err.Text();
    return out;
  }
  auto count = [](const db::Value& v) -> Json {
    if (const auto* i = std::get_if<int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<db::Decimal>(&v)) return std::stoll(d->value);
    return nullptr;
  };
  out["unsent"] = count(result.rows[0][0]);
  out["sending"] = count(result.rows[0][1]);
  return out;
}

Json jobs() {
  Json out = Json::array();
  for (const sched::JobState& j : sched::Jobs.Snapshot()) {
    out.push_back(Json{
        {"name", j.name},
        {"interval", j.interval},
        {"lastStart", timeOrNull(j.lastStart)},
        {"lastEnd", timeOrNull(j.lastEnd)},
        {"lastResult", sched::RunResultName(j.lastResult)},
        {"runs", j.runs},
        {"skipped", j.skipped},
        {"running", j.running},
        {"lastError", j.lastError.empty() ? Json(nullptr) : Json(j.lastError)},
        {"lastErrorTime", timeOrNull(j.lastErrorTime)},
    });
  }
  return out;
}

// Guards a section: an exception inside (a count that is not a number, say)
// becomes that section's error.
template <class Fn>
Json section(Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Json{{"error", std::string("the status could not be read: ") + e.what()}};
  }
}


// A JSON value as the text of a table cell: strings as they are, null as "-".
std::string cell(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return HtmlEscape(v.get<std::string>());
  return HtmlEscape(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string table(const Json& rows, const std::vector<std::pair<const char*, const char*>>& columns) {
  std::string out = "<table>\n<tr>";
  for (const auto& [key, title] : columns) out += "<th>" + HtmlEscape(title) + "</th>";
  out += "</tr>\n";
  for (const Json& row : rows) {
    out += "<tr>";
    for (const auto& [key, title] : columns) {
      out += "<td>" + cell(row.contains(key) ? row.at(key) : Json(nullptr)) + "</td>";
    }
    out += "</tr>\n";
  }
  return out + "</table>\n";
}

std::string errorLine(const Json& sectionJson) {
  if (!sectionJson.contains("error") || sectionJson.at("error").is_null()) return "";
  return "<p class=\"error\">" + cell(sectionJson.at("error")) + "</p>\n";
}

}  // namespace

// Members, in this order:
//   time        when the page was made
//   identity    tenantCode, shopId, serverVersion, clientShortName, version
//   syncServer  the sync server's host:port
//   registry    {error, tables: [{table, kind, kindName, watermark,
//               fullTransferDue, lastSync}]}
//   waiting     {bills, operationLog}: each {table, error, unsent, sending}
//   jobs        [{name, interval, lastStart, lastEnd, lastResult, runs,
//               skipped, running, lastError, lastErrorTime}]
// A section that could not be read has its error text and null data.
Json BuildStatus(db::Database& db, const util::Identity& identity) {
  BoundedWaits bounded(db);
  Json out;
  out["time"] = log::FormatTime(std::chrono::system_clock::now());
  out["identity"] = Json{
      {"tenantCode", identity.TenantCode},
      {"shopId", identity.ShopID},
      {"serverVersion", identity.ServerVer},
      {"clientShortName", identity.ClientShortName},
      {"version", lib::Version},
  };
  out["syncServer"] = db::Config.SyncConfig.Server;
  out["registry"] = section([&] { return registry(bounded); });
  out["waiting"] = Json{
      {"bills", section([&] { return waiting(bounded, "T_CHECKOUT", "F_ISCHECKED"); })},
      {"operationLog", section([&] { return waiting(bounded, "T_UPDATELOG", "F_IsUpload"); })},
  };
  out["jobs"] = section([] { return jobs(); });
  return out;
}

std::string StatusHtml(const Json& status) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>tenvo-sync status</title>\n"
      "<style>body{font-family:sans-serif}table{border-collapse:collapse;margin-bottom:1em}"
      "td,th{border:1px solid #999;padding:2px 6px;text-align:left}.error{color:#b00}</style>\n"
      "</head><body>\n<h1>tenvo-sync</h1>\n";
  const Json& id = status.at("identity");
  out += table(Json::array({Json{
                   {"version", id.at("version")},
                   {"tenantCode", id.at("tenantCode")},
                   {"shopId", id.at("shopId")},
                   {"serverVersion", id.at("serverVersion")},
                   {"clientShortName", id.at("clientShortName")},
                   {"syncServer", status.at("syncServer")},
                   {"time", status.at("time")},
               }}),
               {{"version", "version"},
                {"tenantCode", "tenant"},
                {"shopId", "shop"},
                {"serverVersion", "server version"},
                {"clientShortName", "client"},
                {"syncServer", "sync server"},
                {"time", "page made"}});

  out += "<h2>Jobs</h2>\n";
  const Json& jobsJson = status.at("jobs");
  if (jobsJson.is_array()) {
    out += table(jobsJson, {{"name", "job"},
                            {"interval", "interval"},
                            {"lastStart", "last start"},
                            {"lastEnd", "last end"},
                            {"lastResult", "result"},
                            {"runs", "runs"},
                            {"skipped", "skipped"},
                            {"running", "running"},
                            {"lastError", "last error"},
                            {"lastErrorTime", "error time"}});
  } else {
    out += errorLine(jobsJson);
  }

  out += "<h2>Waiting to be sent</h2>\n";
  Json waitingRows = Json::array();
  for (const auto& [name, w] : status.at("waiting").items()) {
    Json row = w;
    row["stream"] = name;
    waitingRows.push_back(std::move(row));
  }
  out += table(waitingRows, {{"stream", "stream"},
                             {"table", "table"},
                             {"unsent", "not yet sent"},
                             {"sending", "sent, not confirmed"},
                             {"error", "error"}});

  out += "<h2>Tables</h2>\n";
  const Json& reg = status.at("registry");
  out += errorLine(reg);
  if (reg.contains("tables") && reg.at("tables").is_array()) {
    out += table(reg.at("tables"), {{"table", "table"},
                                    {"kindName", "kind"},
                                    {"watermark", "watermark"},
                                    {"fullTransferDue", "full transfer due"},
                                    {"lastSync", "last sync"}});
  }
  return out + "</body></html>\n";
}

StatusAnswer RenderStatus(db::Database& db, const util::Identity& identity, const std::string& accept) {
  const Json status = BuildStatus(db, identity);
  if (accept.find("text/html") != std::string::npos) {
    return {StatusHtml(status), "text/html; charset=utf-8"};
  }
  // Error texts come from outside: bytes that are not UTF-8 must not stop the answer.
  return {status.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", "application/json; charset=utf-8"};
}

// The route lives here rather than in http_service.cpp: the page needs the
// jobs' records, the rest of the service does not.
void HttpService::RegisterStatus(db::Database& db, const util::Identity& identity) {
  server_.Route("/status", [&db, &identity](const httplib::Request& req, httplib::Response& res) {
    StatusAnswer answer = RenderStatus(db, identity, req.get_header_value("Accept"));
    res.set_content(std::move(answer.body), answer.contentType);
  });
}

}  // namespace tenvo::app
