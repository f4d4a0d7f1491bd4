/*
 * Parses a batch by recursive descent into a tree of FlowNode, and reads the times that WAITFOR
 * takes. ParseFlow gives the nodes to a Parser, where List() calls statement() for each top-level
 * statement, statement() guards the depth and nested() picks the form, calling statement() again
 * for bodies. All of them share the index i_, which each leaves just past what it has read. The
 * counters loops_, catches_ and depth_ record what surrounds the current statement, so that a
 * misplaced BREAK or THROW is refused here and not at run time. The first error ends the parse.
 * The tree refers to the caller's nodes, which must outlive it.
 */
#include "shopdb/control_flow.h"

#include <cctype>
#include <string>

#include "shopdb/datetime.h"

namespace tenvo::shopdb {

namespace {

bool isWord(const Node& n, std::string_view kw) { return !n.group && n.tok.Is(kw); }
bool isSym(const Node& n, std::string_view s) { return !n.group && n.tok.IsSymbol(s); }

// An index past the end is allowed and names the last node instead, so callers need no bounds
// check of their own. Given only one statement's nodes, "past the end" means the end of that
// statement, not of the batch.
SqlError syntaxNearNode(Nodes all, size_t i) {
  SqlError e;
  if (i >= all.size()) {
    e = SyntaxNear(all.empty() ? "" : all.back().group ? "(" : all.back().tok.Spelling());
  } else if (!all[i].group && all[i].tok.kind == TokenKind::kWord) {
    e = SqlError::Make(msg::kSyntax, "Incorrect syntax near the keyword '" + all[i].tok.text + "'.", 15);
  } else {
    e = SyntaxNear(all[i].group ? "(" : all[i].tok.Spelling());
  }
  // Without any node there is no token to take a line from, so the error's line keeps its default.
  if (!all.empty()) e.line = (i < all.size() ? all[i] : all.back()).tok.line;
  return e;
}

class Parser {
 public:
  explicit Parser(Nodes all) : all_(all) {}

  // On an error, out keeps the statements parsed before it. The loop ends only because every
  // successful statement() moves i_ forward.
  SqlError List(std::vector<FlowNode>* out) {
    while (skipSeparators() < all_.size()) {
      FlowNode node;
      if (SqlError e = statement(&node)) return e;
      out->push_back(std::move(node));
    }
    return {};
  }

 private:
  size_t skipSeparators() {
    while (i_ < all_.size() && isSym(all_[i_], ";")) ++i_;
    return i_;
  }

  // The statement at i_, with i_ moved past it. Blocks and the bodies of IF
  // and WHILE nest no deeper than kMaxNesting.
  SqlError statement(FlowNode* out) {
    // Every open statement counts, blocks included: in IF ... BEGIN SELECT ... END the IF is at
    // depth 1, the block at 2 and the SELECT at 3. Testing before the call also bounds the
    // recursion.
    if (depth_ >= kMaxNesting) return NestedTooDeeply();
    ++depth_;
    SqlError e = nested(out);
    --depth_;
    return e;
  }

  SqlError nested(FlowNode* out) {
    if (skipSeparators() >= all_.size()) return syntaxNearNode(all_, all_.size());
    const Node& x = all_[i_];
    out->at = &x;
    const std::string word = x.group ? "" : x.tok.kind == TokenKind::kWord ? x.tok.upper : "";
    // A block or an IF takes its own END or ELSE before coming here, so one met at the start of a
    // statement belongs to nothing.
    if (word == "END" || word == "ELSE") return syntaxNearNode(all_, i_);
    if (word == "IF" || word == "WHILE") {
      out->kind = word == "IF" ? FlowNode::Kind::kIf : FlowNode::Kind::kWhile;
      size_t start = ++i_;
      i_ = StatementEnd(all_, start);
      // Nothing between the keyword and the next statement means that the condition is missing.
      if (i_ == start) return syntaxNearNode(all_, i_);
      out->nodes = all_.subspan(start, i_ - start);
      // Raised only while the body is parsed, so BREAK is accepted at any depth inside the loop,
      // also within an IF or a TRY block, but not after it.
      if (word == "WHILE") ++loops_;
      FlowNode then;
      SqlError e = statement(&then);
      if (word == "WHILE") --loops_;
      if (e) return e;
      out->body.push_back(std::move(then));
      if (word == "IF") {
        // The look past separators lets "IF a SELECT 1; ELSE SELECT 2" find its ELSE. An inner IF
        // looks first, so an ELSE goes to the nearest IF that has none. If there is no ELSE, the
        // separators are left to the caller.
        size_t save = i_;
        if (skipSeparators() < all_.size() && isWord(all_[i_], "ELSE")) {
          ++i_;
          FlowNode otherwise;
          if (SqlError e2 = statement(&otherwise)) return e2;
          out->body.push_back(std::move(otherwise));
        } else {
          i_ = save;
        }
      }
      return {};
    }
    // BEGIN TRAN has no END. Without this test it would be read as a block and swallow the
    // statements after it; instead it falls through to the leaf case below.
    if (word == "BEGIN" && !beginsTransaction()) {
      if (i_ + 1 < all_.size() && (isWord(all_[i_ + 1], "TRY") || isWord(all_[i_ + 1], "CATCH"))) {
        return tryCatch(out);
      }
      if (i_ + 1 < all_.size() && (isWord(all_[i_ + 1], "DIALOG") || isWord(all_[i_ + 1], "CONVERSATION"))) {
        return Unsupported("BEGIN " + all_[i_ + 1].tok.upper);
      }
      out->kind = FlowNode::Kind::kBlock;
      ++i_;
      for (;;) {
        if (skipSeparators() >= all_.size()) return syntaxNearNode(all_, all_.size());
        if (isWord(all_[i_], "END")) {
          ++i_;
          return {};
        }
        FlowNode inner;
        if (SqlError e = statement(&inner)) return e;
        out->body.push_back(std::move(inner));
      }
    }
    if (word == "BREAK" || word == "CONTINUE") {
      if (loops_ == 0) {
        return word == "BREAK"
                   ? SqlError::Make(135, "Cannot use a BREAK statement outside the scope of a WHILE statement.", 15)
                   : SqlError::Make(136, "Cannot use a CONTINUE statement outside the scope of a WHILE statement.", 15);
      }
      out->kind = word == "BREAK" ? FlowNode::Kind::kBreak : FlowNode::Kind::kContinue;
      ++i_;
      return {};
    }
    if (word == "RETURN") {
      out->kind = FlowNode::Kind::kReturn;
      size_t start = ++i_;
      i_ = StatementEnd(all_, start);
      if (i_ > start) {
        return SqlError::Make(178, "A RETURN statement with a return value cannot be used in this context.", 15);
      }
      return {};
    }
    size_t start = i_;
    i_ = StatementEnd(all_, start);
    // Taking at least one node keeps i_ moving; otherwise List() and the block loops would parse
    // the same spot forever.
    if (i_ == start) i_ = start + 1;  // a word that only the translator can place
    out->nodes = all_.subspan(start, i_ - start);
    if (word == "DECLARE") {
      out->kind = FlowNode::Kind::kDeclare;
    } else if (word == "PRINT") {
      out->kind = FlowNode::Kind::kPrint;
      out->nodes = out->nodes.subspan(1);
      // The keyword is already cut off, so i_ - 1 is PRINT itself, the last node read.
      if (out->nodes.empty()) return syntaxNearNode(all_, i_ - 1);
    } else if (word == "RAISERROR") {
      return raiserror(out);
    } else if (word == "WAITFOR") {
      return waitfor(out);
    } else if (word == "THROW") {
      return throwStatement(out);
    }
    return {};
  }

  // WAITFOR DELAY | TIME followed by a string or a variable, nothing else:
  // SQL Server takes no expression there. A string is checked here, so a
  // bad one stops the batch before anything in it runs.
  SqlError waitfor(FlowNode* out) {
    out->kind = FlowNode::Kind::kWaitfor;
    Nodes n = out->nodes;
    if (n.size() > 1 && n[1].group) return Unsupported("WAITFOR with RECEIVE or GET CONVERSATION GROUP");
    // n holds this statement alone with WAITFOR at 0, so a missing word is reported near WAITFOR
    // and not near whatever follows in the batch.
    if (n.size() < 2 || !(isWord(n[1], "DELAY") || isWord(n[1], "TIME"))) return syntaxNearNode(n, 1);
    out->untilTime = isWord(n[1], "TIME");
    if (n.size() < 3 || n[2].group ||
        (n[2].tok.kind != TokenKind::kString && n[2].tok.kind != TokenKind::kVariable)) {
      return syntaxNearNode(n, 2);
    }
    if (n.size() > 3) return syntaxNearNode(n, 3);
    const Token& time = n[2].tok;
    // Names with @@ come as variable tokens too, but are not accepted as a time.
    if (time.kind == TokenKind::kVariable && time.text.rfind("@@", 0) == 0) return syntaxNearNode(n, 2);
    // The value is dropped: the parse serves only as a check, and the node keeps the text. A
    // variable's value is not known yet, so it passes unchecked.
    int64_t nanos = 0;
    if (time.kind == TokenKind::kString && !ParseWaitforTime(time.text, &nanos)) {
      return BadWaitforTime(time.text, 15);
    }
    // Drops WAITFOR and DELAY or TIME, leaving the one time node; untilTime remembers which word
    // it was.
    out->nodes = n.subspan(2);
    return {};
  }

  // The statements up to END <word>, i_ moved past it.
  SqlError blockUntil(std::string_view word, FlowNode* out) {
    // Inner BEGIN ... END pairs are consumed whole by statement(), so an END seen here must be
    // this block's own. The block does not pass through nested(), so its "at" stays null.
    out->kind = FlowNode::Kind::kBlock;
    for (;;) {
      if (skipSeparators() >= all_.size()) return syntaxNearNode(all_, all_.size());
      if (isWord(all_[i_], "END")) {
        if (i_ + 1 >= all_.size() || !isWord(all_[i_ + 1], word)) return syntaxNearNode(all_, i_ + 1);
        i_ += 2;
        return {};
      }
      FlowNode inner;
      if (SqlError e = statement(&inner)) return e;
      out->body.push_back(std::move(inner));
    }
  }

  // BEGIN TRY ... END TRY BEGIN CATCH ... END CATCH: a CATCH block must
  // follow the TRY block at once, and neither stands alone.
  SqlError tryCatch(FlowNode* out) {
    // A CATCH block is read only further down, right after its TRY block, so BEGIN CATCH at the
    // start of a statement has no partner.
    if (!isWord(all_[i_ + 1], "TRY")) return syntaxNearNode(all_, i_ + 1);
    out->kind = FlowNode::Kind::kTry;
    i_ += 2;
    FlowNode tryBlock, catchBlock;
    if (SqlError e = blockUntil("TRY", &tryBlock)) return e;
    if (skipSeparators() + 1 >= all_.size() || !isWord(all_[i_], "BEGIN") || !isWord(all_[i_ + 1], "CATCH")) {
      return syntaxNearNode(all_, i_);
    }
    i_ += 2;
    // Only the CATCH block counts, not the TRY block before it. A TRY block nested inside the
    // CATCH block still counts as within it, so a bare THROW is allowed there.
    ++catches_;
    SqlError e = blockUntil("CATCH", &catchBlock);
    --catches_;
    if (e) return e;
    // The order matters: Connection::runTry runs body[0] as the TRY block and body[1] as the CATCH
    // block.
    out->body.push_back(std::move(tryBlock));
    out->body.push_back(std::move(catchBlock));
    return {};
  }

  // THROW number, message, state; or THROW alone, inside a CATCH block.
  SqlError throwStatement(FlowNode* out) {
    out->kind = FlowNode::Kind::kThrow;
    Nodes n = out->nodes.subspan(1);
    if (n.empty()) {
      if (catches_ == 0) {
        return SqlError::Make(10704, "To rethrow an error, a THROW statement must be used inside a CATCH block.", 15);
      }
      return {};
    }
    size_t start = 0;
    // Running k up to n.size() lets the end close the last argument as a comma closes the others.
    // For "50000, 'x', 1" the commas at 1 and 3 and the end at 5 give the ranges 0-1, 2-3 and 4-5.
    // An empty range, as after a trailing comma, is an error.
    for (size_t k = 0; k <= n.size(); ++k) {
      if (k < n.size() && !isSym(n[k], ",")) continue;
      if (k == start) return syntaxNearNode(n, k);
      out->args.push_back(n.subspan(start, k - start));
      start = k + 1;
    }
    if (out->args.size() != 3) return syntaxNearNode(n, n.size());
    return {};
  }

  bool beginsTransaction() const {
    return i_ + 1 < all_.size() &&
           (isWord(all_[i_ + 1], "TRAN") || isWord(all_[i_ + 1], "TRANSACTION") || isWord(all_[i_ + 1], "DISTRIBUTED"));
  }

  // RAISERROR (message, severity, state [, argument ...]) [WITH option, ...]
  SqlError raiserror(FlowNode* out) {
    out->kind = FlowNode::Kind::kRaiserror;
    Nodes n = out->nodes;
    if (n.size() < 2 || !n[1].group) return syntaxNearNode(n, 1);
    Nodes inside = n[1].kids;
    size_t start = 0;
    // Splits at commas as throwStatement() does. Commas inside nested parentheses lie in a group's
    // kids and so do not split.
    for (size_t k = 0; k <= inside.size(); ++k) {
      if (k < inside.size() && !isSym(inside[k], ",")) continue;
      if (k == start) return SyntaxNear(",");
      out->args.push_back(inside.subspan(start, k - start));
      start = k + 1;
    }
    if (out->args.size() < 3) return SyntaxNear(")");
    // Message, severity and state plus 20 substitution parameters make 23.
    if (out->args.size() > 23) {
      return SqlError::Make(2747,
                            "Too many substitution parameters for RAISERROR. Cannot exceed 20 substitution "
                            "parameters.");
    }
    size_t k = 2;
    if (k < n.size()) {
      if (!isWord(n[k], "WITH") || k + 1 >= n.size()) return syntaxNearNode(n, k);
      for (++k; k < n.size(); ++k) {
        if (isSym(n[k], ",")) continue;
        if (n[k].group || n[k].tok.kind != TokenKind::kWord) return syntaxNearNode(n, k);
        const std::string& option = n[k].tok.upper;
        if (option == "SETERROR") {
          out->setError = true;
        } else if (option == "LOG") {
          return Unsupported("RAISERROR ... WITH LOG");
        } else if (option != "NOWAIT") {
          // NOWAIT is accepted and leaves no mark in the node; any other word is a syntax error.
          return syntaxNearNode(n, k);
        }
      }
    }
    return {};
  }

  Nodes all_;
  size_t i_ = 0;
  int loops_ = 0;
  int depth_ = 0;  // statements being parsed, one inside the other
  int catches_ = 0;  // CATCH blocks around the statement
};

// The time of day in "h:m[:s[.f | :ms]] [AM|PM]" or "h AM|PM", spaces
// around; false for anything else.
bool parseClock(std::string_view s, int64_t* nanos) {
  // *nanos is written only on success. Ranges are checked at the end, after AM or PM has changed
  // the hour.
  size_t i = 0;
  auto spaces = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  // One or two digits (up to `most`), or nothing.
  auto number = [&](size_t most, int64_t* v) {
    size_t start = i;
    *v = 0;
    // Digits beyond the limit stay unread and fail a later test: "123:00" gives 12 and then finds
    // 3 where a colon should be.
    while (i < s.size() && i - start < most && std::isdigit(static_cast<unsigned char>(s[i]))) {
      *v = *v * 10 + (s[i++] - '0');
    }
    return i > start;
  };
  spaces();
  int64_t h = 0, m = 0, sec = 0, fraction = 0;
  if (!number(2, &h)) return false;
  bool hasMinutes = i < s.size() && s[i] == ':';
  if (hasMinutes) {
    ++i;
    if (!number(2, &m)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!number(2, &sec)) return false;
      if (i < s.size() && s[i] == '.') {
        // Tenths, hundredths, thousandths, ...: a decimal fraction.
        ++i;
        // The first digit is worth 100,000,000 ns, so ".5" is half a second, while ":5" below is 5
        // ms. After nine digits scale is 0 and further ones add nothing.
        int64_t scale = 100000000;
        size_t start = i;
        for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, scale /= 10) {
          fraction += (s[i] - '0') * scale;
        }
        if (i == start) return false;
      } else if (i < s.size() && s[i] == ':') {
        // After a colon the number counts thousandths.
        ++i;
        int64_t ms = 0;
        if (!number(3, &ms)) return false;
        fraction = ms * 1000000;
      }
    }
  }
  spaces();
  if (i + 2 <= s.size() && (std::toupper(static_cast<unsigned char>(s[i])) == 'A' ||
                            std::toupper(static_cast<unsigned char>(s[i])) == 'P') &&
      std::toupper(static_cast<unsigned char>(s[i + 1])) == 'M') {
    bool pm = std::toupper(static_cast<unsigned char>(s[i])) == 'P';
    if (h > 12) return false;
    // Twelve counts as hour 0 of its half: 12:30 AM becomes 0:30, and 12:30 PM becomes 0 + 12 =
    // 12:30.
    if (h == 12) h = 0;
    if (pm) h += 12;
    i += 2;
    spaces();
  } else if (!hasMinutes) {
    return false;  // a bare number is no time
  }
  // Text left over after the time makes the whole string invalid.
  if (i != s.size() || h > 23 || m > 59 || sec > 59) return false;
  *nanos = ((h * 60 + m) * 60 + sec) * 1000000000LL + fraction;
  return true;
}

}  // namespace

bool ParseWaitforTime(std::string_view text, int64_t* nanos) {
  // "1900-01-01 10:00" fails the clock form, because after 19 comes a digit and no colon, and so
  // goes on to ParseMoment.
  if (parseClock(text, nanos)) return true;
  // A datetime value's text: the date, if any, must be the one a time alone
  // lies on.
  Moment m;
  if (!ParseMoment(text, &m) || m.hasOffset || m.days != DaysFromCivil(1900, 1, 1)) return false;
  *nanos = m.nanos;
  return true;
}

SqlError BadWaitforTime(std::string_view text, int severity) {
  return SqlError::Make(148, "Incorrect time syntax in time string '" + std::string(text) + "' used with WAITFOR.",
                        severity);
}

// Whatever out held is dropped first. After an error it may hold the statements before the faulty
// one, so check the result before using it.
SqlError ParseFlow(Nodes all, std::vector<FlowNode>* out) {
  out->clear();
  return Parser(all).List(out);
}

}  // namespace tenvo::shopdb
