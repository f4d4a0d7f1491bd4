/*
 * Exercises the connection pool against an in-memory server record, with no real database.
 * Connections made by the connector raise the record's live count when opened and lower it when
 * destroyed, so a test can check the pool's Stats() against what the server saw. Expiry is driven
 * by a hand-moved clock, except in the background closing test, which uses real time. Tests that
 * need a blocked caller start a thread and poll Stats().waiting before they act. The server and
 * clock are declared before the pool because connector, connections and clock function refer to
 * them.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tenvo::db {
namespace {

using namespace std::chrono_literals;

// Counts what a real server would see: connections open now, the most open at
// once, and connections used by two callers at the same time.
struct Server {
  std::mutex mu;
  int live = 0;
  int maxLive = 0;
  int connects = 0;
  int64_t nextId = 1;
  bool refuse = false;
  // Atomic because Use() runs without mu; the plain counters above are changed under the lock.
  std::atomic<int> overlaps{0};
};

class FakeConn : public PooledConn {
 public:
  FakeConn(Server& s, int64_t id) : server_(s), id_(id) {}
  ~FakeConn() override {
    std::lock_guard lk(server_.mu);
    --server_.live;
  }
  bool Broken() const override { return broken; }

  // Simulates a statement; notices a second caller on the same connection.
  void Use() {
    // fetch_add returns the old value: a lone caller sees 0, while one arriving before the other's
    // fetch_sub sees 1 and counts an overlap. The yield widens that window.
    if (users.fetch_add(1) != 0) ++server_.overlaps;
    std::this_thread::yield();
    users.fetch_sub(1);
  }

  int64_t id() const { return id_; }
  std::atomic<bool> broken{false};
  std::atomic<int> users{0};

 private:
  Server& server_;
  int64_t id_;
};

Connector connectorFor(Server& s) {
  return [&s]() -> Result<std::unique_ptr<PooledConn>> {
    std::lock_guard lk(s.mu);
    // Refusing comes before the counters, so a failed attempt changes neither connects nor live.
    if (s.refuse) return {nullptr, Error::New("connection refused")};
    ++s.connects;
    ++s.live;
    s.maxLive = std::max(s.maxLive, s.live);
    // Ids are handed out under the lock and never repeat, so comparing ids tells a reused
    // connection from a newly opened one.
    return {std::make_unique<FakeConn>(s, s.nextId++), Error()};
  };
}

FakeConn* fake(const Lease& l) { return static_cast<FakeConn*>(l.get()); }

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  PoolClock fn() {
    return [this] { return now; };
  }
};

PoolOptions manualOptions(ManualClock& clock) {
  PoolOptions o;
  o.clock = clock.fn();
  o.closeExpiredInBackground = false;
  return o;
}

// Waits (generously) until the pool reaches a state; the deadline only stops a
// broken pool from hanging the test run.
template <class Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check, so a state reached during the final sleep still counts.
  return pred();
}

Lease acquire(Pool& pool) {
  auto [lease, err] = pool.Acquire();
  EXPECT_FALSE(err) << err.Text();
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(lease);
}

TEST(PoolTest, SixthCallerWaitsForAReturnedConnectionAndGetsThatOne) {
  Server server;
  ManualClock clock;
  Pool pool(connectorFor(server), manualOptions(clock));

  std::vector<Lease> held;
  for (int i = 0; i < 5; ++i) held.push_back(acquire(pool));

  std::atomic<bool> got{false};
  int64_t gotId = 0;
  std::thread sixth([&] {
    Lease l = acquire(pool);
    gotId = fake(l)->id();
    got = true;
  });
  // Releasing before the sixth caller is queued would let it find a free connection without
  // waiting, and the test would prove nothing about the handover.
  ASSERT_TRUE(eventually([&] { return pool.Stats().waiting == 1; }));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(pool.Stats().open, 5);
  EXPECT_EQ(pool.Stats().waitCount, 1);

  int64_t returnedId = fake(held[2])->id();
  held[2].Release();
  sixth.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(gotId, returnedId) << "the returned connection is handed over, not closed and reopened";
  EXPECT_EQ(server.connects, 5);
  EXPECT_EQ(server.maxLive, 5);
}

TEST(PoolTest, ManyCallersNeverExceedTheLimitNorShareAConnection) {
  Server server;
  PoolOptions options;
  options.closeExpiredInBackground = false;
  Pool pool(connectorFor(server), options);

  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        Lease l = acquire(pool);
        // A failed acquire is already reported by the helper; stopping here keeps fake() off an
        // empty lease.
        if (!l) return;
        fake(l)->Use();
      }
    });
  }
  for (auto& t : threads) t.join();

  PoolStats s = pool.Stats();
  EXPECT_LE(server.maxLive, 5);
  EXPECT_EQ(server.overlaps.load(), 0);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(server.live, 1);
  // How many connections were opened depends on thread timing, but the difference must equal the
  // one still idle.
  EXPECT_EQ(s.opened - s.closed, 1);
}

TEST(PoolTest, KeepsOneIdleConnectionAndReusesIt) {
  Server server;
  ManualClock clock;
  Pool pool(connectorFor(server), manualOptions(clock));

  // Holding all three at once forces three connections; a, returned first, takes the single idle
  // place.
  Lease a = acquire(pool), b = acquire(pool), c = acquire(pool);
  int64_t firstBack = fake(a)->id();
  a.Release();
  b.Release();
  c.Release();
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.maxIdleClosed, 2);  // b and c came back while a was idle
  EXPECT_EQ(server.live, 1);

  Lease again = acquire(pool);
  EXPECT_EQ(fake(again)->id(), firstBack);
  EXPECT_EQ(server.connects, 3);
}

TEST(PoolTest, ConnectionsPastTheirLifetimeAreClosedNotReused) {
  Server server;
  ManualClock clock;
  Pool pool(connectorFor(server), manualOptions(clock));

  Lease first = acquire(pool);
  int64_t firstId = fake(first)->id();
  first.Release();

  clock.now += 299s;  // still young
  Lease second = acquire(pool);
  EXPECT_EQ(fake(second)->id(), firstId);
  second.Release();

  // Exactly 300 s already counts as expired. The return at 299 s did not restart the age, which
  // runs from opening.
  clock.now += 1s;  // 300 s since it was opened
  Lease third = acquire(pool);
  EXPECT_NE(fake(third)->id(), firstId);
  EXPECT_EQ(pool.Stats().maxLifetimeClosed, 1);
  EXPECT_EQ(server.live, 1);

  // third was opened at 300 s, so at 600 s its age is again exactly 300 s.
  clock.now += 300s;  // expires while in use: closed when it comes back
  third.Release();
  EXPECT_EQ(pool.Stats().maxLifetimeClosed, 2);
  EXPECT_EQ(pool.Stats().open, 0);
  EXPECT_EQ(server.live, 0);

  Lease fourth = acquire(pool);
  fourth.Release();
  clock.now += 301s;
  EXPECT_EQ(pool.CloseExpired(), 1);
  EXPECT_EQ(server.live, 0);
  EXPECT_EQ(pool.Stats().idle, 0);
}

TEST(PoolTest, IdleConnectionIsClosedInTheBackgroundOnceExpired) {
  Server server;
  PoolOptions options;
  options.maxLifetime = 20ms;
  Pool pool(connectorFor(server), options);

  acquire(pool).Release();
  EXPECT_TRUE(eventually([&] {
    // The connection may be destroyed on another thread, and its destructor changes live under
    // this lock.
    std::lock_guard lk(server.mu);
    return server.live == 0;
  }));
  // Read once without polling: the pool has to count the closing before it destroys the
  // connection.
  EXPECT_EQ(pool.Stats().maxLifetimeClosed, 1);
  EXPECT_EQ(pool.Stats().open, 0);
}

TEST(PoolTest, BrokenConnectionsAreDroppedWhetherInUseOrIdle) {
  Server server;
  ManualClock clock;
  Pool pool(connectorFor(server), manualOptions(clock));

  Lease l = acquire(pool);
  int64_t brokenId = fake(l)->id();
  fake(l)->broken = true;
  l.Release();
  EXPECT_EQ(pool.Stats().brokenClosed, 1);
  EXPECT_EQ(pool.Stats().idle, 0);
  EXPECT_EQ(server.live, 0);

  Lease next = acquire(pool);
  EXPECT_NE(fake(next)->id(), brokenId);
  // The raw pointer stays valid after Release() because the pool keeps this connection idle. The
  // next acquire destroys it, hence the id copied beforehand.
  FakeConn* idleConn = fake(next);
  int64_t idleId = idleConn->id();
  next.Release();
  idleConn->broken = true;  // the link died while it sat idle
  Lease fresh = acquire(pool);
  EXPECT_NE(fake(fresh)->id(), idleId);
  EXPECT_EQ(pool.Stats().brokenClosed, 2);
  EXPECT_EQ(server.live, 1);
}

TEST(PoolTest, FailedOpeningReturnsTheErrorAndFreesItsSlot) {
  Server server;
  ManualClock clock;
  Pool pool(connectorFor(server), manualOptions(clock));

  std::vector<Lease> held;
  for (int i = 0; i < 5; ++i) held.push_back(acquire(pool));

  // A waiter that inherits the slot of a broken connection opens its own; when
  // that fails it gets the error instead of waiting for ever.
  Result<Lease> waited;
  std::thread waiter([&] { waited = pool.Acquire(); });
  ASSERT_TRUE(eventually([&] { return pool.Stats().waiting == 1; }));
  {
    // Set only once five connections are open and the waiter is queued, so the waiter's own
    // attempt is the first one refused.
    std::lock_guard lk(server.mu);
    server.refuse = true;
  }
  fake(held[0])->broken = true;
  held[0].Release();
  waiter.join();
  ASSERT_TRUE(waited.err);
  EXPECT_EQ(waited.err.Text(), "connection refused");
  // Five minus the broken one: the waiter's failed attempt must not keep the slot occupied.
  EXPECT_EQ(pool.Stats().open, 4);

  {
    std::lock_guard lk(server.mu);
    server.refuse = false;
  }
  held.push_back(acquire(pool));  // the slot was given back
  EXPECT_EQ(pool.Stats().open, 5);
}

TEST(PoolTest, DestroyingThePoolWakesWaitersAndClosesReturnedConnections) {
  Server server;
  ManualClock clock;
  auto pool = std::make_unique<Pool>(connectorFor(server), manualOptions(clock));
  std::vector<Lease> held;
  for (int i = 0; i < 5; ++i) held.push_back(acquire(*pool));

  Result<Lease> waited;
  std::thread waiter([&] { waited = pool->Acquire(); });
  ASSERT_TRUE(eventually([&] { return pool->Stats().waiting == 1; }));
  // The connection only changes hands, so all five are still out and the next caller has to wait
  // too.
  held[0].Release();  // goes to the waiter
  waiter.join();
  ASSERT_FALSE(waited.err);

  Result<Lease> late;
  std::thread second([&] { late = pool->Acquire(); });
  ASSERT_TRUE(eventually([&] { return pool->Stats().waiting == 1; }));
  // Four leases in held and the one in waited outlive the pool; releasing them afterwards must
  // still close their connections, which brings live from 5 to 0.
  pool.reset();
  second.join();
  EXPECT_TRUE(late.err);

  held.clear();
  waited.value.Release();
  EXPECT_EQ(server.live, 0);
}

}  // namespace
}  // namespace tenvo::db
