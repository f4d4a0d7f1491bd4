// The soak run's checks once the system has settled: plain queries on both
// databases, compared here row for row (never through the service's own
// code), each difference listed with what it is about.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/database.h"

namespace tenvo::soak {

struct Difference {
  std::string check;  // "T_GOODS", "bills", "operation log", "counters", ...
  std::string text;
};

struct CheckInput {
  std::vector<std::string> logTags;                  // operation-log rows the shop wrote
  std::map<std::string, int64_t> shopCounterMax;     // highest value the shop set per counter
  std::map<std::string, int64_t> centralCounterMax;  // highest value head office set
};

struct CheckResult {
  std::vector<Difference> differences;
  std::map<std::string, int64_t> rowsCompared;  // per check
  int64_t logDuplicates = 0;                    // operation-log rows at the centre more than once
  std::vector<std::string> notes;               // figures worth reading that are no difference
};

CheckResult RunChecks(db::Database& shop, db::Database& central, const CheckInput& input);

}  // namespace tenvo::soak
