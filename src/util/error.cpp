/*
 * Copies an error and replaces only its text, so the kind callers test survives.
 */
#include "util/error.h"

namespace tenvo {

Error Error::Wrap(std::string_view prefix) const {
  Error e = *this;
  e.text_ = std::string(prefix) + text_;
  return e;
}

Error Error::Rewrite(std::string text) const {
  Error e = *this;
  e.text_ = std::move(text);
  return e;
}

}  // namespace tenvo
