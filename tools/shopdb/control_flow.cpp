#include "shopdb/control_flow.h"

#include <string>

namespace tenvo::shopdb {

namespace {

bool isWord(const Node& n, std::string_view kw) { return !n.group && n.tok.Is(kw); }
bool isSym(const Node& n, std::string_view s) { return !n.group && n.tok.IsSymbol(s); }

SqlError syntaxNearNode(Nodes all, size_t i) {
  if (i >= all.size()) return SyntaxNear(all.empty() ? "" : all.back().group ? "(" : all.back().tok.Spelling());
  const Node& n = all[i];
  if (!n.group && n.tok.kind == TokenKind::kWord) {
    return SqlError::Make(msg::kSyntax, "Incorrect syntax near the keyword '" + n.tok.text + "'.", 15);
  }
  return SyntaxNear(n.group ? "(" : n.tok.Spelling());
}

class Parser {
 public:
  explicit Parser(Nodes all) : all_(all) {}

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

  // The statement at i_, with i_ moved past it.
  SqlError statement(FlowNode* out) {
    if (skipSeparators() >= all_.size()) return syntaxNearNode(all_, all_.size());
    const Node& x = all_[i_];
    out->at = &x;
    const std::string word = x.group ? "" : x.tok.kind == TokenKind::kWord ? x.tok.upper : "";
    if (word == "END" || word == "ELSE") return syntaxNearNode(all_, i_);
    if (word == "IF" || word == "WHILE") {
      out->kind = word == "IF" ? FlowNode::Kind::kIf : FlowNode::Kind::kWhile;
      size_t start = ++i_;
      i_ = StatementEnd(all_, start);
      if (i_ == start) return syntaxNearNode(all_, i_);
      out->nodes = all_.subspan(start, i_ - start);
      if (word == "WHILE") ++loops_;
      FlowNode then;
      SqlError e = statement(&then);
      if (word == "WHILE") --loops_;
      if (e) return e;
      out->body.push_back(std::move(then));
      if (word == "IF") {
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
    if (word == "BEGIN" && !beginsTransaction()) {
      if (i_ + 1 < all_.size() && (isWord(all_[i_ + 1], "TRY") || isWord(all_[i_ + 1], "CATCH"))) {
        return Unsupported("TRY ... CATCH");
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
    if (i_ == start) i_ = start + 1;  // a word that only the translator can place
    out->nodes = all_.subspan(start, i_ - start);
    if (word == "DECLARE") {
      out->kind = FlowNode::Kind::kDeclare;
    } else if (word == "PRINT") {
      out->kind = FlowNode::Kind::kPrint;
      out->nodes = out->nodes.subspan(1);
      if (out->nodes.empty()) return syntaxNearNode(all_, i_ - 1);
    } else if (word == "RAISERROR") {
      return raiserror(out);
    }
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
    for (size_t k = 0; k <= inside.size(); ++k) {
      if (k < inside.size() && !isSym(inside[k], ",")) continue;
      if (k == start) return SyntaxNear(",");
      out->args.push_back(inside.subspan(start, k - start));
      start = k + 1;
    }
    if (out->args.size() < 3) return SyntaxNear(")");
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
          return syntaxNearNode(n, k);
        }
      }
    }
    return {};
  }

  Nodes all_;
  size_t i_ = 0;
  int loops_ = 0;
};

}  // namespace

SqlError ParseFlow(Nodes all, std::vector<FlowNode>* out) {
  out->clear();
  return Parser(all).List(out);
}

}  // namespace tenvo::shopdb
