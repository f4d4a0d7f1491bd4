// Error values, Go style: an operation returns an Error beside its result.
// An empty Error means success; a not-found Error can be told apart by callers
// that treat a missing row or file differently from a failure, and a bad-row
// Error (one row of a result could not be read, the reading may go on) by
// callers that skip such rows. Both types are [[nodiscard]]: an error dropped
// on purpose is cast to void where it is dropped, with the reason when it is
// not plain.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tenvo {

class [[nodiscard]] Error {
 public:
  enum class Kind { kNone, kNotFound, kFailure, kBadRow };

  Error() = default;

  static Error New(std::string text) { return Error(Kind::kFailure, std::move(text)); }
  static Error NotFound(std::string text) { return Error(Kind::kNotFound, std::move(text)); }
  static Error BadRow(std::string text) { return Error(Kind::kBadRow, std::move(text)); }

  // True when something went wrong.
  explicit operator bool() const { return kind_ != Kind::kNone; }
  bool IsNotFound() const { return kind_ == Kind::kNotFound; }
  bool IsBadRow() const { return kind_ == Kind::kBadRow; }
  Kind kind() const { return kind_; }

  // The error's text, as it is appended to log lines and alerts.
  const std::string& Text() const { return text_; }

  // A new error of the same kind whose text is prefix + this error's text.
  Error Wrap(std::string_view prefix) const;

  // A new error of the same kind with the given text, which the caller made
  // from Text(): for the log and alert texts that carry the cause in the
  // middle or at the end, e.g. Rewrite(fmt::sprintf(kMsgFailed, table, Text())).
  Error Rewrite(std::string text) const;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::kNone;
  std::string text_;
};

// A value together with the error of the operation that produced it. The value
// may be partial when the error is set; the operation documents when.
//   auto [rows, err] = Query(...);
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace tenvo
