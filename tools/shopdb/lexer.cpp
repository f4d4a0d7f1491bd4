/*
 * Turns T-SQL text into a flat token list in one left-to-right pass. Lex keeps a position and a
 * line count; each turn of its loop looks at the character there, takes whitespace, a comment or
 * one token, and starts over. The order of the tests carries meaning, because a longer or more
 * specific form must be tried before one that shares its first character. The first error ends the
 * pass, and the result then holds the tokens read so far together with that error.
 */
#include "shopdb/lexer.h"

#include <cctype>

namespace tenvo::shopdb {

namespace {

// Bytes from 0x80 up count as letters, so a name in UTF-8 stays whole: a character stored as E4 B8
// AD passes as three word bytes.
bool isWordStart(unsigned char c) {
  return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80;
}
bool isWordChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '#' || c == '$' || c == '@' || c >= 0x80;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string Token::Spelling() const {
  switch (kind) {
    case TokenKind::kString: return (national ? "N'" : "'") + text + "'";
    case TokenKind::kBinary: return "0x" + text;
    case TokenKind::kParam: return "?";
    default: return text;
  }
}

Lexed Lex(std::string_view sql) {
  Lexed out;
  out.tokens.reserve(sql.size() / 4 + 4);  // grown once at most, for typical text
  size_t i = 0, n = sql.size();
  int line = 1;
  auto push = [&](TokenKind kind, std::string text) {
    Token t;
    t.kind = kind;
    t.upper = toUpper(text);
    t.text = std::move(text);
    t.line = line;
    out.tokens.push_back(std::move(t));
  };
  // Reads a 'string', [name] or "name" whose opening character is at i, up to
  // its closing character; a doubled closing character stands for itself.
  // False, with out.error set, when the text ends first.
  auto readDelimited = [&](char close, std::string* text) {
    size_t start = ++i;
    while (i < n) {
      if (sql[i] == close) {
        // 'it''s' yields it's: the pair adds one quote and reading goes on, while a single closing
        // character ends the token. The bound check covers a closing character that is the last
        // one in the text.
        if (i + 1 < n && sql[i + 1] == close) {
          *text += close;
          i += 2;
          continue;
        }
        ++i;
        return true;
      }
      if (sql[i] == '\n') ++line;
      *text += sql[i++];
    }
    out.error = SqlError::Make(
        msg::kUnclosedQuote,
        "Unclosed quotation mark after the character string '" + std::string(sql.substr(start)) + "'.", 15);
    return false;
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(sql[i]);
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    // Stops at the newline without taking it, so that the branch above still counts the line.
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // T-SQL block comments nest.
      int depth = 0;
      do {
        if (sql[i] == '\n') ++line;
        if (sql.compare(i, 2, "/*") == 0) {
          ++depth;
          i += 2;
        } else if (sql.compare(i, 2, "*/") == 0) {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      } while (i < n && depth > 0);
      if (depth > 0) {
        out.error = SqlError::Make(113, "Missing end comment mark '*/'.", 15);
        return out;
      }
      continue;
    }
    // Tested before words, or the N of N'text' would become a word of its own. The quote must
    // follow directly.
    bool national = (c == 'N' || c == 'n') && i + 1 < n && sql[i + 1] == '\'';
    if (c == '\'' || national) {
      if (national) ++i;
      std::string text;
      if (!readDelimited('\'', &text)) return out;
      push(TokenKind::kString, std::move(text));
      out.tokens.back().national = national;
      continue;
    }
    if (c == '[' || c == '"') {
      std::string text;
      if (!readDelimited(c == '[' ? ']' : '"', &text)) return out;
      push(TokenKind::kQuoted, std::move(text));
      continue;
    }
    if (c == '0' && i + 1 < n && (sql[i + 1] == 'x' || sql[i + 1] == 'X')) {
      size_t start = i + 2;
      i = start;
      while (i < n && std::isxdigit(static_cast<unsigned char>(sql[i]))) ++i;
      std::string hex(sql.substr(start, i - start));
      // Two digits make a byte, so an odd count gets a leading zero: 0xABC is kept as 0ABC.
      if (hex.size() % 2) hex.insert(hex.begin(), '0');
      push(TokenKind::kBinary, hex);
      continue;
    }
    // A point starts a number only when a digit follows; in dbo.Items it falls through to the
    // symbols.
    if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
      size_t start = i;
      while (i < n && std::isdigit(static_cast<unsigned char>(sql[i]))) ++i;
      if (i < n && sql[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(sql[i]))) ++i;
      }
      if (i < n && (sql[i] == 'e' || sql[i] == 'E')) {
        size_t save = i++;
        if (i < n && (sql[i] == '+' || sql[i] == '-')) ++i;
        if (i < n && std::isdigit(static_cast<unsigned char>(sql[i]))) {
          while (i < n && std::isdigit(static_cast<unsigned char>(sql[i]))) ++i;
        } else {
          // No digits after the e, so it is not an exponent: 1e+x gives the number 1, and reading
          // resumes at the e.
          i = save;
        }
      }
      push(TokenKind::kNumber, std::string(sql.substr(start, i - start)));
      continue;
    }
    if (c == '@') {
      size_t start = i++;
      if (i < n && sql[i] == '@') ++i;
      while (i < n && isWordChar(static_cast<unsigned char>(sql[i]))) ++i;
      push(TokenKind::kVariable, std::string(sql.substr(start, i - start)));
      continue;
    }
    if (isWordStart(c)) {
      size_t start = i;
      while (i < n && isWordChar(static_cast<unsigned char>(sql[i]))) ++i;
      push(TokenKind::kWord, std::string(sql.substr(start, i - start)));
      continue;
    }
    if (c == '?') {
      push(TokenKind::kParam, "?");
      out.tokens.back().param = ++out.paramCount;
      ++i;
      continue;
    }
    static const char* kTwoChar[] = {"<>", "!=", "<=", ">=", "!<", "!>", "+=", "-=", "*=", "/=", "::"};
    bool matched = false;
    // Pairs go before single characters, or <= would split into < and =. At the last character
    // compare sees only one, so no pair can match.
    for (const char* op : kTwoChar) {
      if (sql.compare(i, 2, op) == 0) {
        push(TokenKind::kSymbol, op);
        i += 2;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (std::string_view("(),.;+-*/%=<>&|^~").find(static_cast<char>(c)) != std::string_view::npos) {
      push(TokenKind::kSymbol, std::string(1, static_cast<char>(c)));
      ++i;
      continue;
    }
    out.error = SyntaxNear(std::string(1, static_cast<char>(c)));
    return out;
  }
  // No end token is added, so a reader of the list has to check its size.
  return out;
}

}  // namespace tenvo::shopdb
