// The most recent log lines in memory: what "/logs" shows in debug runs, where
// the log goes to standard output and no file is written. Bounded by a number
// of lines and a number of bytes, whichever is reached first; safe to add to
// from the logging threads while the HTTP thread reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace tenvo::log {

class RecentLines {
 public:
  // A line longer than maxBytes is kept cut to its first maxBytes bytes.
  RecentLines(size_t maxLines, size_t maxBytes) : maxLines_(maxLines), maxBytes_(maxBytes) {}

  // Adds the lines of text (split at line feeds; a final line feed ends the
  // last line and adds no empty one), dropping the oldest beyond the bounds.
  void Add(std::string_view text) {
    std::lock_guard lock(mu_);
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.size() > maxBytes_) line = line.substr(0, maxBytes_);
      bytes_ += line.size();
      lines_.emplace_back(line);
      while (lines_.size() > maxLines_ || bytes_ > maxBytes_) {
        bytes_ -= lines_.front().size();
        lines_.pop_front();
      }
    }
  }

  // The last `count` lines, oldest first, each ended by a line feed.
  std::string Last(int64_t count) const {
    std::lock_guard lock(mu_);
    const size_t n = count <= 0 ? 0 : std::min(lines_.size(), static_cast<size_t>(count));
    std::string out;
    out.reserve(bytes_ + n);
    for (auto it = lines_.end() - static_cast<std::ptrdiff_t>(n); it != lines_.end(); ++it) {
      out += *it;
      out += '\n';
    }
    return out;
  }

 private:
  const size_t maxLines_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;  // of lines_, line feeds not counted
};

}  // namespace tenvo::log
