// How often a package that failed is tried again. The update job runs every
// half hour (every 15 seconds in debug runs); a package whose download or
// unpacking fails would otherwise be fetched again, and alerted again, at
// every run. After each failure the package waits twice as long as after the
// one before (5 minutes, 10, 20, ... up to 4 hours), and each failure kind of
// a package version is alerted once. A success forgets the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace tenvo::fileserver {

class PackageRetries {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kFirstWait{5};
  static constexpr std::chrono::hours kLongestWait{4};

  // The one the update job uses.
  static PackageRetries& Shared();

  // Whether the package (kind and version) may be tried now; when not, `wait`
  // receives the time still to wait.
  bool MayTry(const std::string& kind, const std::string& version, Clock::duration* wait = nullptr);
  // Records a failure of the given kind ("download", "unpack", ...) and
  // returns whether it is the first of that kind for this package version,
  // i.e. whether it is to be alerted.
  bool Failed(const std::string& kind, const std::string& version, const std::string& failure);
  // The package is in place: its failures are forgotten.
  void Succeeded(const std::string& kind, const std::string& version);

  // Tests move time on with a clock of their own; nullptr restores the real one.
  void SetClock(std::function<Clock::time_point()> now);
  void Clear();

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point notBefore{};
    std::set<std::string> alerted;
  };
  Clock::time_point now() const;

  mutable std::mutex mu_;
  std::function<Clock::time_point()> now_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tenvo::fileserver
