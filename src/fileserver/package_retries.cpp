#include "fileserver/package_retries.h"

#include <algorithm>
#include <utility>

namespace tenvo::fileserver {

namespace {

// Kind and version as one key; the separator cannot occur in either (both
// are checked as folder names before anything is downloaded).
std::string keyOf(const std::string& kind, const std::string& version) { return kind + '\x1f' + version; }

}  // namespace

PackageRetries& PackageRetries::Shared() {
  static PackageRetries retries;
  return retries;
}

PackageRetries::Clock::time_point PackageRetries::now() const { return now_ ? now_() : Clock::now(); }

bool PackageRetries::MayTry(const std::string& kind, const std::string& version, Clock::duration* wait) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyOf(kind, version));
  if (it == entries_.end()) return true;
  const Clock::time_point at = now();
  if (at >= it->second.notBefore) return true;
  if (wait) *wait = it->second.notBefore - at;
  return false;
}

bool PackageRetries::Failed(const std::string& kind, const std::string& version, const std::string& failure) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[keyOf(kind, version)];
  e.failures = std::min(e.failures + 1, 30);
  // 5 minutes doubled for every failure before this one, at most 4 hours.
  Clock::duration wait = kFirstWait;
  for (int i = 1; i < e.failures && wait < kLongestWait; ++i) wait *= 2;
  e.notBefore = now() + std::min<Clock::duration>(wait, kLongestWait);
  return e.alerted.insert(failure).second;
}

void PackageRetries::Succeeded(const std::string& kind, const std::string& version) {
  std::lock_guard lock(mu_);
  entries_.erase(keyOf(kind, version));
}

void PackageRetries::SetClock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void PackageRetries::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace tenvo::fileserver
