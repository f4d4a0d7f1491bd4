// SQL scripts as sqlcmd and SSMS write them: batches separated by lines that
// hold only GO (optionally "GO n" to repeat the batch n times). Within a
// batch, statements may be separated by semicolons or just by whitespace.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shopdb/connection.h"
#include "util/error.h"

namespace tenvo::shopdb {

struct ScriptBatch {
  std::string text;
  int firstLine = 1;  // line of the script where the batch starts
};

std::vector<ScriptBatch> SplitScript(std::string_view script);

// Runs every batch in order and stops at the first error, which names the
// batch's first line: "script line 12: mssql: ... (208)".
Error RunScript(Connection& conn, std::string_view script);
Error RunScriptFile(Connection& conn, const std::filesystem::path& file);

}  // namespace tenvo::shopdb
