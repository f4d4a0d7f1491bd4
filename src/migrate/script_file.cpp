/*
 * Turns the text of one upgrade script into two statement lists, in a single pass over its lines.
 * The current part, the open block's line number and a line buffer are the whole state: command
 * lines switch part or block, and the other lines collect in the buffer until something ends the
 * statement. Text still in the buffer when a part or the text ends is an error, unless it is only
 * comments. An error result carries an empty script, so a caller gets no half-read one.
 */
#include "migrate/script_file.h"

#include <optional>

namespace tenvo::migrate {

namespace {

constexpr std::string_view kCommandPrefix = "-- +";
// The trailing blank is part of the prefix, so "-- +migrateUp" is no migrate command; it still
// begins with kCommandPrefix and is dropped.
constexpr std::string_view kMigratePrefix = "-- +migrate ";
constexpr std::string_view kNoTransaction = "notransaction";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimRight(s);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The words are views into s and hold no text of their own, so they are valid only as long as the
// script text is.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The last word before any "--" ends with ";".
bool endsWithSemicolon(std::string_view line) {
  // Without a "--", find gives npos and substr takes the whole line. "SELECT 1; -- done" is cut to
  // "SELECT 1;" and ends a statement, "SELECT 1 -- done;" is cut to "SELECT 1" and does not.
  std::string_view code = trimRight(line.substr(0, line.find("--")));
  return !code.empty() && code.back() == ';';
}

// A line that SQL Server would find nothing in: blank, or only a comment.
bool isEmptyForSql(std::string_view line) {
  std::string_view t = trim(line);
  return t.empty() || t.substr(0, 2) == "--";
}

std::string lineText(int line) { return "第 " + std::to_string(line) + " 行"; }

// Collects the lines of the statement being read.
class StatementBuffer {
 public:
  void Add(std::string_view line, int lineNo) {
    if (lines_.empty() && trim(line).empty()) return;  // blank lines before a statement
    if (lines_.empty()) firstLine_ = lineNo;
    lines_.emplace_back(line);
  }
  // True when the lines hold anything for SQL Server to run.
  bool HasStatement() const {
    for (const std::string& l : lines_) {
      if (!isEmptyForSql(l)) return true;
    }
    return false;
  }
  int firstLine() const { return firstLine_; }
  // Moves a statement (if the lines hold one) to `out` and starts afresh.
  void EndInto(std::vector<std::string>& out) {
    // Lines that are only blank or comments are dropped here without an entry in out, so a
    // separator right after another one adds no empty statement.
    if (HasStatement()) {
      std::string text;
      for (const std::string& l : lines_) text.append(l).push_back('\n');
      out.push_back(std::move(text));
    }
    lines_.clear();
  }
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
  int firstLine_ = 0;
};

}  // namespace

Result<MigrationScript> ParseMigration(std::string_view text, std::string_view separator) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());

  MigrationScript script;
  // Points into script, which stays in place until the return moves it, after the last use of
  // part.
  ScriptPart* part = nullptr;  // none until the first Up or Down line
  StatementBuffer buffer;
  std::optional<int> blockStart;  // line of the open StatementBegin

  auto notEnded = [&]() {
    return Error::New(lineText(buffer.firstLine()) + "开始的语句没有结束（缺少以 ; 结尾的行或 " +
                      std::string(separator) + " 行）");
  };
  auto blockNotEnded = [&]() {
    return Error::New(lineText(*blockStart) + "的 -- +migrate StatementBegin 没有对应的 StatementEnd");
  };

  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without "\n" this goes one past the size, which ends the loop. With "a\nb"
    // pos runs 0, 2, 4; a text ending in "\n" yields no extra empty line.
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.substr(0, kCommandPrefix.size()) == kCommandPrefix) {
      if (line.substr(0, kMigratePrefix.size()) != kMigratePrefix) continue;
      std::vector<std::string_view> command = words(line.substr(kMigratePrefix.size()));
      if (command.empty()) continue;
      if (command[0] == "Up" || command[0] == "Down") {
        // The block is tested before the buffer because an open block usually has lines in the
        // buffer too, and the error should name the StatementBegin line.
        if (blockStart) return {{}, blockNotEnded()};
        if (buffer.HasStatement()) return {{}, notEnded()};
        buffer.Clear();  // comment lines after the last statement of the part before
        // A second Up or Down line of the same direction goes on filling the same part, and a
        // noTransaction set earlier stays set.
        part = command[0] == "Up" ? &script.up : &script.down;
        for (size_t i = 1; i < command.size(); ++i) {
          if (command[i] == kNoTransaction) part->noTransaction = true;
        }
      } else if (part != nullptr && command[0] == "StatementBegin") {
        // A repeated StatementBegin keeps the first line number. The buffer is not emptied here,
        // so unfinished lines before the block become the start of its statement.
        if (!blockStart) blockStart = lineNo;
      } else if (part != nullptr && command[0] == "StatementEnd") {
        blockStart.reset();
        buffer.EndInto(part->statements);
      }
      continue;
    }
    if (part == nullptr) continue;
    if (blockStart) {
      buffer.Add(line, lineNo);
      continue;
    }
    // An empty separator turns this test off; otherwise every empty line would end a statement.
    if (!separator.empty() && line == separator) {
      buffer.EndInto(part->statements);
      continue;
    }
    buffer.Add(line, lineNo);
    if (endsWithSemicolon(line)) buffer.EndInto(part->statements);
  }

  if (part == nullptr) return {{}, Error::New("没有 -- +migrate Up 或 -- +migrate Down 行")};
  if (blockStart) return {{}, blockNotEnded()};
  if (buffer.HasStatement()) return {{}, notEnded()};
  return {std::move(script), Error()};
}

}  // namespace tenvo::migrate
