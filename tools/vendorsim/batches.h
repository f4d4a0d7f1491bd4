// Script batches: what the script service answers for one pair of releases
// (the shop's current one and the published one). A batch lists its scripts
// in download order; the batch description of the reply (maxSqlVer,
// minSqlVer, sqlAmount, the releases, vers, with their version numbers) is
// worked out from them, and any member the configuration gives under "data"
// replaces the worked-out one, so tests can also describe batches that do not
// add up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "vendorsim/served_file.h"
#include "vendorsim/wire.h"

namespace tenvo::vendorsim {

struct Script {
  std::string sqlVer;
  std::string softVer;
  std::string url;                  // as configured; empty when the file is served here
  std::optional<ServedFile> file;   // served at Path() when set
};

struct ScriptBatch {
  std::string start;  // the query's "start" and "end" this batch answers
  std::string end;
  bool dataAsText = false;  // data as a JSON text that holds the object
  std::vector<Script> scripts;
  Json overrides = Json::object();  // members of "data" over the worked-out ones

  // Where script i is served: "/scripts/START_END/NAME" (not encoded).
  std::string Path(size_t i) const;
  // The batch description (DownloadSQL) with the URLs made absolute under base.
  Json Data(const std::string& base) const;
  // The reply's data member: Data(base) itself, or its JSON text.
  Json ReplyData(const std::string& base) const;
};

// Batches from a JSON value: {"batches": [entry, ...]} or the bare list. An
// entry:
//   {"start": "2.2.1", "end": "2.2.2", "dataAs": "object" | "text",
//    "scripts": [{"sqlVer": "2.2.2.1", "softVer": "2.2.2",
//                 "name": "1_a.sql", "content": "..."}    served here
//                | {"file": "sqls/1_a.sql", ...}          served here, read from disk
//                | {"url": "http://...", ...}],           handed out as it is
//    "data": {"sqlAmount": 5}}
// A script's sqlVer defaults to the first dotted version in its file name,
// else the batch's end; softVer to the end. Files are read relative to baseDir.
Result<std::vector<ScriptBatch>> ParseBatches(const Json& value, const std::filesystem::path& baseDir);

// Batches from a JSON file as above, or from a folder that holds one
// sub-folder per batch. A sub-folder is named START_END (split at the first
// "_") and holds the batch's ".sql" files, taken in the order the client's
// script runner applies them (names that begin with digits by that number
// first, then by name); an optional batch.json in it is an entry as above
// whose members take precedence (its "scripts", when given, replace the
// folder's list).
Result<std::vector<ScriptBatch>> LoadBatches(const std::filesystem::path& fileOrFolder);

}  // namespace tenvo::vendorsim
