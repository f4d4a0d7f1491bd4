// A thread-safe pool of database connections with the limits the service runs
// with: at most maxOpen connections at once (further callers wait until one
// comes back), at most maxIdle kept open while unused, none used past its
// lifetime. It knows nothing of ODBC: a connector function opens connections,
// so tests drive it with fake ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/error.h"

namespace tenvo::db {

// One open connection as the pool sees it. Destroying it closes it.
class PooledConn {
 public:
  virtual ~PooledConn() = default;
  // True once the connection has failed in a way that makes it unfit for
  // reuse (lost link, login timeout). The pool asks when the connection comes
  // back and before it hands out an idle one, under its lock: keep it cheap.
  virtual bool Broken() const = 0;
};

using Connector = std::function<Result<std::unique_ptr<PooledConn>>()>;
using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

struct PoolOptions {
  int maxOpen = 5;
  int maxIdle = 1;
  // Age (since opening) after which a connection is closed instead of reused;
  // zero means no limit.
  std::chrono::steady_clock::duration maxLifetime = std::chrono::seconds(300);
  // Source of "now" for lifetimes; empty means steady_clock. Tests inject one.
  PoolClock clock;
  // Close idle connections in a background thread as soon as they pass their
  // lifetime, rather than only when the pool next touches them. Sleeps by the
  // steady clock, so switch it off when the clock is injected.
  bool closeExpiredInBackground = true;
};

struct PoolStats {
  int open = 0;     // open connections: idle, in use or being closed
  int idle = 0;
  int inUse = 0;
  int opening = 0;  // connections being opened right now
  int waiting = 0;  // callers waiting for a connection right now
  int64_t waitCount = 0;          // acquisitions that had to wait, in total
  int64_t opened = 0;             // connections opened, in total
  int64_t closed = 0;             // connections closed, in total
  int64_t maxIdleClosed = 0;      // ... because maxIdle were idle already
  int64_t maxLifetimeClosed = 0;  // ... because they passed their lifetime
  int64_t brokenClosed = 0;       // ... because they reported themselves broken
};

namespace pool_detail {
struct State;
struct Entry {
  std::unique_ptr<PooledConn> conn;
  std::chrono::steady_clock::time_point openedAt;
};
}  // namespace pool_detail

// A connection taken from the pool. It goes back when the lease is destroyed
// or released; the pool then keeps it idle or closes it.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  PooledConn* get() const { return entry_.conn.get(); }
  PooledConn* operator->() const { return get(); }
  explicit operator bool() const { return entry_.conn != nullptr; }

  // Gives the connection back now.
  void Release();

 private:
  friend class Pool;
  Lease(std::shared_ptr<pool_detail::State> state, pool_detail::Entry entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}

  std::shared_ptr<pool_detail::State> state_;
  pool_detail::Entry entry_;
};

class Pool {
 public:
  Pool(Connector connect, PoolOptions options = {});
  // Closes the idle connections and wakes the waiting callers with an error.
  // Connections still leased are closed when they come back.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection if there is one, else a new one if fewer than maxOpen
  // are open, else waits until a connection comes back. The error is the
  // connector's when opening fails.
  Result<Lease> Acquire();

  // Closes the idle connections that passed their lifetime; returns how many.
  int CloseExpired();

  PoolStats Stats() const;

 private:
  std::shared_ptr<pool_detail::State> state_;
};

}  // namespace tenvo::db
