/*
 * Cuts a script into batches at its GO lines and runs them one after another on a connection.
 * RunScriptFile reads the file and hands its text to RunScript, which has SplitScript build the
 * whole batch list before the first one executes. Errors gain their place on the way out: first
 * the script line, then the file name.
 */
#include "shopdb/script.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace tenvo::shopdb {

namespace {

// A GO line: "GO", "go 3", "GO -- comment". Returns the repeat count, or 0.
int goLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (i + 2 > line.size() || std::toupper(static_cast<unsigned char>(line[i])) != 'G' ||
      std::toupper(static_cast<unsigned char>(line[i + 1])) != 'O') {
    return 0;
  }
  i += 2;
  // Rules out words such as GOTO; a dash may follow directly, as in GO--done, and is checked
  // below.
  if (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '-') return 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  int count = 1;
  if (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
    count = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) count = count * 10 + (line[i++] - '0');
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  }
  if (i < line.size() && line.compare(i, 2, "--") != 0) return 0;
  return count;
}

bool blank(const std::string& text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::vector<ScriptBatch> SplitScript(std::string_view script) {
  std::vector<ScriptBatch> out;
  ScriptBatch current;
  int lineNo = 0;
  size_t start = 0;
  // Left in place, the mark would hide a GO on the first line and stick to the first word of the
  // batch.
  if (script.substr(0, 3) == "\xEF\xBB\xBF") start = 3;  // UTF-8 byte order mark
  while (start <= script.size()) {
    size_t end = script.find('\n', start);
    std::string_view line = script.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++lineNo;
    if (int repeat = goLine(line)) {
      if (!blank(current.text)) {
        // The copies share firstLine, so an error in any repeat points to the same place.
        for (int k = 0; k < repeat; ++k) out.push_back(current);
      }
      current = ScriptBatch{};
      current.firstLine = lineNo + 1;
    } else {
      // Leading blank lines move the start on: with two of them before a SELECT, firstLine is 3.
      if (blank(current.text) && blank(std::string(line))) current.firstLine = lineNo + 1;
      current.text.append(line);
      current.text += '\n';
    }
    // Must come before the step below, since npos + 1 wraps to 0 and would restart the script.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The last batch needs no closing GO.
  if (!blank(current.text)) out.push_back(current);
  return out;
}

Error RunScript(Connection& conn, std::string_view script) {
  for (const ScriptBatch& batch : SplitScript(script)) {
    BatchResult r = conn.Execute(batch.text);
    // No transaction is opened here, so nothing in this loop undoes the batches that ran before
    // the failure.
    if (r.error) return ToError(r.error).Wrap("script line " + std::to_string(batch.firstLine) + ": ");
  }
  return Error();
}

Error RunScriptFile(Connection& conn, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::New("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  Error e = RunScript(conn, text.str());
  return e ? e.Wrap(file.filename().string() + ": ") : e;
}

}  // namespace tenvo::shopdb
