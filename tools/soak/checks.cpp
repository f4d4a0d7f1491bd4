/*
 * Reads the shop's database and the central one with plain SELECTs and turns each disagreement
 * into a line of text. A table comparison runs the same query on both sides, loads each result
 * into a map keyed by the first selected column and walks the two maps against each other.
 * RunChecks strings these comparisons together and adds tests of its own where equal rows are not
 * the question: bills not yet confirmed, the operation log and the counters. All of them append to
 * one CheckResult, in which differences are failures while notes and duplicate counts are only
 * figures. Naming one side the owner settles the wording, "missing at" or "extra at" the other.
 */
#include "soak/checks.h"

#include <set>

#include "soak/writers.h"

namespace tenvo::soak {

namespace {

// A result as rows of text keyed by the first column's text.
struct Keyed {
  std::vector<std::string> columns;
  // Ordered by the key as text, so differences come out in a stable order, with "10" ahead of "9".
  std::map<std::string, std::vector<std::string>> rows;
};

// Runs sql and fills out, keyed by the first selected column. That column has to be unique in the
// result: a later row with the same key takes the earlier one's place.
Error readKeyed(db::Database& db, const std::string& sql, Keyed& out) {
  auto [t, err] = db::QueryAll(db, sql);
  if (err) return err;
  out.columns = t.columns;
  for (const db::Row& row : t.rows) {
    std::vector<std::string> cells;
    // Cells are held as the text Describe gives, and that text is what the comparisons look at.
    for (const db::Value& v : row) cells.push_back(db::Describe(v));
    // Copied before the move on the next line, which leaves cells without its contents.
    const std::string key = cells.empty() ? "" : cells[0];
    out.rows[key] = std::move(cells);
  }
  return {};
}

// Pairs names and values by position and stops at the shorter list: columns F_ID, F_NAME with
// cells 1, Tea give "F_ID=1, F_NAME=Tea".
std::string rowText(const std::vector<std::string>& columns, const std::vector<std::string>& cells) {
  std::string s;
  for (size_t i = 0; i < cells.size() && i < columns.size(); ++i) s += (i ? ", " : "") + columns[i] + "=" + cells[i];
  return s;
}

// Compares `from` (the side that owns the rows) with `to`, listing missing,
// extra and differing rows under `check`.
void compareKeyed(const std::string& check, const std::string& fromName, const Keyed& from, const std::string& toName,
                  const Keyed& to, CheckResult& result) {
  // Counts the owner's rows only; rows that exist on the other side alone show up as differences,
  // not in this figure.
  result.rowsCompared[check] += static_cast<int64_t>(from.rows.size());
  for (const auto& [key, cells] : from.rows) {
    auto it = to.rows.find(key);
    if (it == to.rows.end()) {
      result.differences.push_back({check, "missing at " + toName + ": " + rowText(from.columns, cells)});
    } else if (it->second != cells) {
      result.differences.push_back({check, "differs: " + fromName + " {" + rowText(from.columns, cells) + "} " +
                                               toName + " {" + rowText(to.columns, it->second) + "}"});
    }
  }
  // The walk above cannot see keys that only `to` holds. This one reports just those, so no key is
  // listed twice.
  for (const auto& [key, cells] : to.rows) {
    if (!from.rows.count(key)) {
      result.differences.push_back({check, "extra at " + toName + ": " + rowText(to.columns, cells)});
    }
  }
}

// The same columns, named, from both sides.
std::string selectColumns(const std::string& columns, const std::string& table, const std::string& where = "") {
  // No ORDER BY is needed, as readKeyed sorts the rows by key.
  return "SELECT " + columns + " FROM " + table + (where.empty() ? "" : " WHERE " + where);
}

// One SQL text serves both sides, so the cells stand in the same order and can be compared by
// position. A failed read adds a single difference and returns; going on would treat the unread
// side as an empty table and report all rows of the other.
void compareTable(db::Database& owner, const std::string& ownerName, db::Database& other, const std::string& otherName,
                  const std::string& check, const std::string& sql, CheckResult& result) {
  Keyed a, b;
  if (Error e = readKeyed(owner, sql, a)) {
    result.differences.push_back({check, ownerName + " could not be read: " + e.Text()});
    return;
  }
  if (Error e = readKeyed(other, sql, b)) {
    result.differences.push_back({check, otherName + " could not be read: " + e.Text()});
    return;
  }
  compareKeyed(check, ownerName, a, otherName, b, result);
}

// F_ID stands first because the first column becomes the key.
const char* kSoakColumns = "F_ID, F_NAME, F_CODE, F_AMOUNT, F_QTY, F_STAMP, F_DAY, F_FLAG, F_COUNT";

}  // namespace

// The sections are independent: one that cannot read its tables records that and the next still
// runs. An empty differences list is what the caller takes as agreement.
CheckResult RunChecks(db::Database& shop, db::Database& central, const CheckInput& input) {
  CheckResult r;
  // Base tables: upload tables are the shop's, download tables the centre's.
  compareTable(shop, "shop", central, "centre", "T_GOODS",
               selectColumns("F_GOODSID, F_NAME, F_PRICE, F_ENABLED, F_ADDDATE", "T_GOODS"), r);
  compareTable(shop, "shop", central, "centre", "T_SOAKITEM", selectColumns(kSoakColumns, "T_SOAKITEM"), r);
  compareTable(shop, "shop", central, "centre", "T_PAYTYPE", selectColumns("F_ID, F_NAME", "T_PAYTYPE"), r);
  // The owner changes here: a worker found only in the shop is "extra at shop", not "missing at
  // centre".
  compareTable(central, "centre", shop, "shop", "T_WORKER",
               selectColumns("F_WORKERID, F_NAME, F_BIRTHDAY, F_STATE", "T_WORKER"), r);
  compareTable(central, "centre", shop, "shop", "T_SOAKREF", selectColumns(kSoakColumns, "T_SOAKREF"), r);

  // Bills: every one uploaded and confirmed, at the centre once (its key)
  // with the same columns apart from the upload state, and the same
  // payments and credits.
  {
    // NULL is tested by name because in SQL NULL <> 1 is not true, and a bill without a state
    // would slip through.
    auto [states, err] = db::QueryAll(shop,
                                      "SELECT F_ID, F_ISCHECKED FROM T_CHECKOUT WHERE F_ISCHECKED IS NULL OR "
                                      "F_ISCHECKED <> 1");
    if (err) {
      r.differences.push_back({"bills", "shop could not be read: " + err.Text()});
    } else {
      for (const auto& row : states.rows) {
        r.differences.push_back({"bills", "bill " + db::Describe(row[0]) + " left in state " + db::Describe(row[1])});
      }
    }
  }
  compareTable(shop, "shop", central, "centre", "bills",
               selectColumns("F_ID, F_SHOPID, F_CLIENTID, F_DATETIME, F_INTEGRAL", "T_CHECKOUT"), r);
  compareTable(shop, "shop", central, "centre", "bill payments",
               selectColumns("F_ID, F_CHECKOUTID, F_CLIENTID, F_TYPE, F_GATHERING", "T_CHECKOUTPAYMENT"), r);
  compareTable(shop, "shop", central, "centre", "bill credits",
               selectColumns("F_ID, F_CHECKOUTID, F_CLIENTID, F_TYPE, F_CREDITMONEY, F_CREDITDATE", "T_CREDIT"), r);

  // Receptions as the shop has them; their lines for the receptions the
  // shop still has (a deleted reception's lines are not the server's to
  // remove).
  compareTable(shop, "shop", central, "centre", "receptions",
               selectColumns("F_ID, F_SHOPID, F_CHECKOUTID, F_PRIORCHECKOUTID, F_DATETIME", "T_RECEIVE"), r);
  {
    // Used as a set of ids; only its keys are looked up.
    Keyed shopReceptions;
    // An Error is true on failure, so the negation means the receptions were read.
    if (!readKeyed(shop, "SELECT F_ID FROM T_RECEIVE", shopReceptions)) {
      // The centre's lines are kept for the shop's receptions only.
      Keyed a, b, c, d;
      const std::string consume = "SELECT F_ID, F_RECEIVEID, F_GOODSID, F_QTY FROM T_CONSUME";
      const std::string worker = "SELECT F_ID, F_CONSUMEID, F_RECEIVEID, F_WORKERID FROM T_CONSUMEWORKER";
      Error e1 = readKeyed(shop, consume, a), e2 = readKeyed(central, consume, b);
      Error e3 = readKeyed(shop, worker, c), e4 = readKeyed(central, worker, d);
      if (e1 || e2 || e3 || e4) {
        r.differences.push_back({"reception lines", "could not be read"});
      } else {
        // Erases the rows whose reception is not among the shop's. receptionColumn is a position
        // in the SELECT list above. erase returns the next iterator, so only the other branch
        // advances.
        auto keep = [&](Keyed& k, size_t receptionColumn) {
          for (auto it = k.rows.begin(); it != k.rows.end();) {
            if (!shopReceptions.rows.count(it->second[receptionColumn])) {
              it = k.rows.erase(it);
            } else {
              ++it;
            }
          }
        };
        // F_RECEIVEID is column 1 of the lines and column 2 of the workers. If the shop has R1 and
        // R2, a centre line for R3 is dropped here instead of being reported as extra.
        keep(b, 1);
        keep(d, 2);
        compareKeyed("reception lines", "shop", a, "centre", b, r);
        compareKeyed("reception workers", "shop", c, "centre", d, r);
      }
    }
  }

  // The operation log: nothing left at the shop, every row at the centre
  // at least once (its remark tells the rows apart).
  {
    auto [left, err] = db::QueryAll(shop, "SELECT F_REMARK, F_IsUpload FROM T_UPDATELOG");
    if (err) {
      r.differences.push_back({"operation log", "shop could not be read: " + err.Text()});
    } else {
      for (const auto& row : left.rows) {
        r.differences.push_back(
            {"operation log", "row " + db::Describe(row[0]) + " still at the shop in state " + db::Describe(row[1])});
      }
    }
    // One row per remark with the number of its copies, for this shop alone.
    auto [seen, cerr] =
        db::QueryAll(central, "SELECT F_REMARK, count(*) FROM SIM_UPDATELOG WHERE F_SHOPID = ? GROUP BY F_REMARK",
                     {db::Str(kShopId)});
    if (cerr) {
      r.differences.push_back({"operation log", "centre could not be read: " + cerr.Text()});
    } else {
      std::map<std::string, int64_t> counts;
      for (const auto& row : seen.rows) counts[db::AsText(row[0])] = std::get<int64_t>(row[1]);
      // Counts the rows the shop wrote, whether or not they arrived.
      r.rowsCompared["operation log"] = static_cast<int64_t>(input.logTags.size());
      for (const std::string& tag : input.logTags) {
        auto it = counts.find(tag);
        if (it == counts.end()) {
          r.differences.push_back({"operation log", "row " + tag + " never reached the centre"});
        } else if (it->second > 1) {
          // Only copies beyond the first count: a row found 3 times adds 2. It becomes a note, not
          // a difference, since arriving at least once is all that is asked.
          r.logDuplicates += it->second - 1;
          r.notes.push_back("operation-log row " + tag + " at the centre " + std::to_string(it->second) + " times");
        }
      }
    }
  }

  // Counters: the centre holds the higher value, the shop never went back
  // below a number it gave out, and every number given out on either side
  // is at the centre.
  {
    std::map<std::string, int64_t> shopValues, centralValues;
    auto [s, serr] = db::QueryAll(shop, "SELECT F_ID, F_VALUE FROM T_AUTOID WHERE F_SHOPID = ? AND F_REMARK = ?",
                                  {db::Str(kShopId), db::Str("同步")});
    auto [c, cerr] =
        db::QueryAll(central, "SELECT F_ID, F_VALUE FROM SIM_AUTOID WHERE F_SHOPID = ?", {db::Str(kShopId)});
    if (serr || cerr) {
      r.differences.push_back({"counters", "could not be read: " + (serr ? serr.Text() : cerr.Text())});
    } else {
      for (const auto& row : s.rows) shopValues[db::AsText(row[0])] = std::get<int64_t>(row[1]);
      for (const auto& row : c.rows) centralValues[db::AsText(row[0])] = std::get<int64_t>(row[1]);
      for (const std::string& id : kSyncCounters) {
        r.rowsCompared["counters"] += 1;
        // A counter missing at the shop becomes -1, below the 0 that `max` gives for a counter no
        // writer set, so the first test reports it.
        const int64_t sv = shopValues.count(id) ? shopValues[id] : -1;
        // Without a central value the tests below have nothing to compare, so this counter ends
        // here.
        if (!centralValues.count(id)) {
          r.differences.push_back({"counters", id + " never reached the centre"});
          continue;
        }
        const int64_t cv = centralValues[id];
        auto max = [](const std::map<std::string, int64_t>& m, const std::string& k) {
          auto it = m.find(k);
          return it == m.end() ? int64_t{0} : it->second;
        };
        const int64_t shopGave = max(input.shopCounterMax, id), centreGave = max(input.centralCounterMax, id);
        const std::string figures = " (shop " + std::to_string(sv) + ", centre " + std::to_string(cv) +
                                    ", highest given out at the shop " + std::to_string(shopGave) +
                                    ", by head office " + std::to_string(centreGave) + ")";
        // The three tests are separate, so one counter can be reported more than once. With shop
        // 120, centre 119, 118 given out at the shop and 125 by head office, the first test passes
        // and the other two both report.
        if (sv < shopGave) r.differences.push_back({"counters", id + " went back at the shop" + figures});
        if (cv < sv) r.differences.push_back({"counters", id + " is lower at the centre than at the shop" + figures});
        if (cv < shopGave || cv < centreGave) {
          r.differences.push_back({"counters", id + " at the centre is below a number given out" + figures});
        }
        // Written for healthy counters too. The text report in main.cpp picks these notes out by
        // their leading "counter ".
        r.notes.push_back("counter " + id + figures);
      }
    }
  }
  return r;
}

}  // namespace tenvo::soak
