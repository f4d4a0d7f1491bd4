// The soak run's writers: the point-of-sale program on the shop side (through
// ODBC to shopdb-server) and the head office on the central side (the central
// database file, in-process), each changing data for the whole run. Every
// operation is drawn from a generator seeded by the run's seed and is retried
// until it is done, so the sequence of operations (not their timing) is the
// same for the same seed. Every operation can be run twice without harm: a
// connection lost as a commit went out leaves the writer not knowing whether
// it happened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"

namespace tenvo::soak {

inline constexpr const char* kShopId = "SOAK01";
// Counters marked 同步 in the soak fixtures.
inline const std::vector<std::string> kSyncCounters = {"CheckOutNo", "ReceiveNo", "MemberNo"};

using Opener = std::function<std::unique_ptr<db::Database>()>;

// One operation: what it does to the database, idempotent.
struct Op {
  std::string kind;  // "item insert", "bill", ...
  int rows = 0;      // rows it writes
  std::function<Error(db::Database&)> run;
  std::function<void(db::Database&)> done;  // after success: the writer's own record
};

class Writer {
 public:
  Writer(std::string side, uint64_t seed, Opener open);
  virtual ~Writer();
  void Start();
  void Stop();  // finishes the operation under way or abandons it, then joins

  std::string side() const { return side_; }
  int64_t ops() const { return ops_; }
  int64_t rows() const { return rows_; }
  int64_t retries() const { return retries_; }
  std::map<std::string, int64_t> OpsByKind();
  // The highest value this side set per counter id.
  std::map<std::string, int64_t> CounterMax();
  // Counters this side found below a number it had given out.
  std::vector<std::string> Backsteps();

 protected:
  virtual Op Next(std::mt19937_64& rng) = 0;
  void NoteCounter(const std::string& id, int64_t value);
  void NoteBackstep(const std::string& text);

 private:
  void loop();

  std::string side_;
  std::mt19937_64 rng_;
  std::mt19937_64 pace_;
  Opener open_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> ops_{0}, rows_{0}, retries_{0};
  std::mutex mu_;
  std::map<std::string, int64_t> byKind_;
  std::map<std::string, int64_t> counterMax_;
  std::vector<std::string> backsteps_;
};

class ShopWriter : public Writer {
 public:
  ShopWriter(uint64_t seed, Opener open) : Writer("shop", seed, std::move(open)), seed_(seed) {}
  // The F_REMARK tags of the operation-log rows written.
  std::vector<std::string> LogTags();

 protected:
  Op Next(std::mt19937_64& rng) override;

 private:
  Op itemUpsert(std::mt19937_64& rng);
  Op itemDelete(std::mt19937_64& rng);
  Op goodsUpsert(std::mt19937_64& rng);
  Op goodsDelete(std::mt19937_64& rng);
  Op bill(std::mt19937_64& rng);
  Op receptionNew(std::mt19937_64& rng);
  Op receptionChange(std::mt19937_64& rng);
  Op receptionDelete(std::mt19937_64& rng);
  Op logRow(std::mt19937_64& rng);
  Op counter(std::mt19937_64& rng);

  uint64_t seed_;
  int n_ = 0;
  std::vector<std::string> items_, goods_;
  std::vector<std::string> open_;        // open receptions
  std::map<std::string, int> consumes_;  // per open reception, its consumption lines
  std::mutex tagsMu_;
  std::vector<std::string> tags_;
};

class CentralWriter : public Writer {
 public:
  CentralWriter(uint64_t seed, Opener open) : Writer("central", seed, std::move(open)) {}

 protected:
  Op Next(std::mt19937_64& rng) override;

 private:
  Op refUpsert(std::mt19937_64& rng);
  Op refDelete(std::mt19937_64& rng);
  Op workerUpsert(std::mt19937_64& rng);
  Op workerDelete(std::mt19937_64& rng);
  Op counter(std::mt19937_64& rng);

  int n_ = 0;
  std::vector<std::string> refs_;
  std::vector<int> workers_;
};

// T-SQL literals for the writers' statements.
std::string Lit(const std::string& text);   // 'text', quotes doubled
std::string NLit(const std::string& text);  // N'text'

}  // namespace tenvo::soak
