/*
 * Parses the inside of an IN list in one pass from left to right, a literal and a comma in turn.
 * The methods share the position at_; quoted and integer move it only once their literal is
 * accepted, so after a failure it still shows where the list broke off. One bad element discards
 * the values already read.
 */
#include "model/literal_list.h"

#include <charconv>
#include <string>

namespace tenvo::model {

namespace {

constexpr const char* kMsgNotAList = "不是以逗号分隔的SQL字面量列表，第";
constexpr const char* kMsgAtByte = "个字节处有误";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Holds only a view of the text, which must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<db::Params> Parse() {
    db::Params values;
    for (;;) {
      skipBlanks();
      db::Value v;
      // A literal is required after each comma, so "1," is refused at byte 3.
      if (!literal(v)) return refuse();
      values.push_back(std::move(v));
      skipBlanks();
      if (at_ == text_.size()) return {std::move(values), Error()};
      if (text_[at_] != ',') return refuse();
      ++at_;
    }
  }

 private:
  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
  }

  bool literal(db::Value& out) {
    if (at_ == text_.size()) return false;
    const char c = text_[at_];
    if (c == '\'') return quoted(out);
    // The prefix counts only with the quote directly behind it; any other N falls through to
    // integer, which refuses it.
    if ((c == 'N' || c == 'n') && at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
      ++at_;
      return quoted(out);
    }
    return integer(out);
  }

  // At the opening quote; a doubled quote inside stands for one.
  bool quoted(db::Value& out) {
    std::string value;
    for (size_t i = at_ + 1; i < text_.size(); ++i) {
      if (text_[i] != '\'') {
        value += text_[i];
        continue;
      }
      // In 'O''Neil' the second quote is followed by a third, so one quote is added and both are
      // skipped, giving O'Neil. A quote with no other behind it closes the literal.
      if (i + 1 < text_.size() && text_[i + 1] == '\'') {
        value += '\'';
        ++i;
        continue;
      }
      at_ = i + 1;
      out = db::Str(std::move(value));
      return true;
    }
    // The text ended before a closing quote.
    return false;
  }

  bool integer(db::Value& out) {
    size_t end = at_;
    if (end < text_.size() && (text_[end] == '-' || text_[end] == '+')) ++end;
    const size_t digits = end;
    while (end < text_.size() && isDigit(text_[end])) ++end;
    // A sign without digits is no number.
    if (end == digits) return false;
    std::string_view number = text_.substr(at_, end - at_);
    // std::from_chars accepts a leading minus but no plus.
    if (number.front() == '+') number.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // This catches numbers outside the range of int64_t, which the digit scan lets through.
    if (ec != std::errc() || ptr != number.data() + number.size()) return false;
    at_ = end;
    out = db::Int(v);
    return true;
  }

  // The text itself goes to the log beside the error; the error says where
  // it stops being a list.
  Result<db::Params> refuse() const { return {{}, Error::New(kMsgNotAList + std::to_string(at_ + 1) + kMsgAtByte)}; }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

Result<db::Params> ParseLiteralList(std::string_view text) { return Parser(text).Parse(); }

}  // namespace tenvo::model
