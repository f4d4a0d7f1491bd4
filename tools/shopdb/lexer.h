// The T-SQL tokenizer: words, [bracketed] and "quoted" names, 'strings' and
// N'strings', numbers, 0x binary literals, ? parameters, @variables, symbols.
// Comments are dropped. Parameters are numbered in order of appearance so that
// rewrites may move or repeat them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shopdb/sql_error.h"

namespace tenvo::shopdb {

enum class TokenKind {
  kWord,      // a plain word: keyword or name
  kQuoted,    // [name] or "name": always a name
  kString,    // 'text' or N'text', text unescaped
  kNumber,    // 12, 12.5, .5, 1e3
  kBinary,    // 0x0A1B, text holds the hex digits
  kParam,     // ?
  kVariable,  // @name or @@name
  kSymbol,    // operators and punctuation: ( ) , . ; + - * / % = <> != < > <= >= !< !> & | ^ ~
};

struct Token {
  TokenKind kind = TokenKind::kSymbol;
  std::string text;   // the name, the unescaped string, the number, the symbol
  std::string upper;  // text in upper case, for keyword tests
  bool national = false;
  int param = 0;  // 1-based number of a ? parameter
  int line = 1;

  bool Is(std::string_view keyword) const { return kind == TokenKind::kWord && upper == keyword; }
  bool IsSymbol(std::string_view s) const { return kind == TokenKind::kSymbol && text == s; }
  bool IsName() const { return kind == TokenKind::kWord || kind == TokenKind::kQuoted; }
  // The token as it could be quoted in an error message.
  std::string Spelling() const;
};

struct Lexed {
  std::vector<Token> tokens;
  int paramCount = 0;
  SqlError error;
};

Lexed Lex(std::string_view sql);

}  // namespace tenvo::shopdb
