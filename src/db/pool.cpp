#include "db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tenvo::db {
namespace pool_detail {

using TimePoint = std::chrono::steady_clock::time_point;

// A caller waiting for a connection. Whoever frees one hands it over directly:
// either the connection itself or, when a connection was closed, the right to
// open a new one. Handing over in order keeps waiters from starving and keeps
// a returned connection from being closed only for a waiter to reopen one.
struct Waiter {
  std::condition_variable cv;
  bool ready = false;
  bool mayOpen = false;  // a slot under maxOpen was reserved for this waiter
  Entry entry;           // a connection handed over, if any
};

struct State {
  Connector connect;
  PoolOptions options;

  mutable std::mutex mu;
  std::deque<Entry> idle;  // back is the most recently returned
  std::deque<Waiter*> waiters;
  // Slots under maxOpen taken: connections open, being opened or being
  // closed. A slot is freed only once its connection is closed, so the
  // server never sees more than maxOpen connections at once.
  int reserved = 0;
  int opening = 0;
  bool closed = false;
  PoolStats counters;  // only the running totals are kept here

  std::condition_variable reaperCv;
  std::thread reaper;

  TimePoint now() const { return options.clock ? options.clock() : std::chrono::steady_clock::now(); }

  bool expired(const Entry& e, TimePoint at) const {
    return options.maxLifetime > std::chrono::steady_clock::duration::zero() &&
           at - e.openedAt >= options.maxLifetime;
  }

  // A slot is free again (its connection is closed, or opening it failed):
  // it goes to the first waiter, who then opens a connection of its own.
  void slotFreedLocked() {
    --reserved;
    if (!waiters.empty() && reserved < options.maxOpen && !closed) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      ++reserved;
      w->mayOpen = true;
      w->ready = true;
      w->cv.notify_one();
    }
  }

  static void count(PoolStats& c, int64_t PoolStats::*reason) {
    ++c.closed;
    if (reason) ++(c.*reason);
  }

  // Closes connections taken out of the pool, then frees their slots. Called
  // without the lock: closing may wait on the network.
  void closeAll(std::vector<Entry>& conns) {
    if (conns.empty()) return;
    size_t n = conns.size();
    conns.clear();
    std::lock_guard lk(mu);
    for (size_t i = 0; i < n; ++i) slotFreedLocked();
  }

  // Takes the idle connections past their lifetime out of the list.
  std::vector<Entry> takeExpiredLocked() {
    std::vector<Entry> out;
    TimePoint at = now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(*it, at)) {
        out.push_back(std::move(*it));
        it = idle.erase(it);
        count(counters, &PoolStats::maxLifetimeClosed);
      } else {
        ++it;
      }
    }
    return out;
  }

  void release(Entry entry) {
    std::vector<Entry> toClose;
    {
      std::lock_guard lk(mu);
      int64_t PoolStats::*reason = nullptr;
      if (closed) {
        count(counters, nullptr);
      } else if (entry.conn->Broken()) {
        reason = &PoolStats::brokenClosed;
      } else if (expired(entry, now())) {
        reason = &PoolStats::maxLifetimeClosed;
      } else if (!waiters.empty()) {
        Waiter* w = waiters.front();
        waiters.pop_front();
        w->entry = std::move(entry);
        w->ready = true;
        w->cv.notify_one();
        return;
      } else if (static_cast<int>(idle.size()) < options.maxIdle) {
        idle.push_back(std::move(entry));
        reaperCv.notify_all();
        return;
      } else {
        reason = &PoolStats::maxIdleClosed;
      }
      if (reason) count(counters, reason);
      toClose.push_back(std::move(entry));
    }
    closeAll(toClose);
  }

  void reapLoop() {
    std::unique_lock lk(mu);
    while (!closed) {
      if (idle.empty() || options.maxLifetime <= std::chrono::steady_clock::duration::zero()) {
        reaperCv.wait(lk);
        continue;
      }
      TimePoint next = idle.front().openedAt;
      for (const Entry& e : idle) next = std::min(next, e.openedAt);
      next += options.maxLifetime;
      TimePoint at = now();
      if (next > at) {
        reaperCv.wait_for(lk, next - at);
        continue;
      }
      std::vector<Entry> expiredConns = takeExpiredLocked();
      lk.unlock();
      closeAll(expiredConns);
      lk.lock();
    }
  }
};

}  // namespace pool_detail

using pool_detail::Entry;
using pool_detail::State;
using pool_detail::Waiter;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (state_ && entry_.conn) state_->release(std::move(entry_));
  entry_ = Entry{};
  state_.reset();
}

Pool::Pool(Connector connect, PoolOptions options) : state_(std::make_shared<State>()) {
  state_->connect = std::move(connect);
  state_->options = std::move(options);
  state_->options.maxOpen = std::max(1, state_->options.maxOpen);
  state_->options.maxIdle = std::max(0, state_->options.maxIdle);
  if (state_->options.closeExpiredInBackground) {
    State* s = state_.get();
    s->reaper = std::thread([s] { s->reapLoop(); });
  }
}

Pool::~Pool() {
  std::vector<Entry> idle;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    for (Entry& e : state_->idle) {
      idle.push_back(std::move(e));
      State::count(state_->counters, nullptr);
    }
    state_->idle.clear();
    for (Waiter* w : state_->waiters) {
      w->ready = true;
      w->cv.notify_one();
    }
    state_->waiters.clear();
    state_->reaperCv.notify_all();
  }
  if (state_->reaper.joinable()) state_->reaper.join();
  state_->closeAll(idle);
}

Result<Lease> Pool::Acquire() {
  std::shared_ptr<State> st = state_;
  std::vector<Entry> toClose;  // idle ones found unfit on the way
  std::unique_lock lk(st->mu);
  bool mayOpen = false;
  while (!mayOpen) {
    if (st->closed) {
      lk.unlock();
      st->closeAll(toClose);
      return {Lease(), Error::New("the connection pool is closed")};
    }
    while (!st->idle.empty()) {
      Entry e = std::move(st->idle.back());
      st->idle.pop_back();
      if (st->expired(e, st->now())) {
        State::count(st->counters, &PoolStats::maxLifetimeClosed);
        toClose.push_back(std::move(e));
      } else if (e.conn->Broken()) {
        State::count(st->counters, &PoolStats::brokenClosed);
        toClose.push_back(std::move(e));
      } else {
        lk.unlock();
        st->closeAll(toClose);
        return {Lease(st, std::move(e)), Error()};
      }
    }
    if (!toClose.empty()) {  // close those first: that frees their slots
      lk.unlock();
      st->closeAll(toClose);
      lk.lock();
      continue;
    }
    if (st->reserved < st->options.maxOpen) {
      ++st->reserved;
      mayOpen = true;
      break;
    }
    Waiter w;
    st->waiters.push_back(&w);
    ++st->counters.waitCount;
    w.cv.wait(lk, [&w] { return w.ready; });
    if (w.entry.conn) {
      lk.unlock();
      return {Lease(st, std::move(w.entry)), Error()};
    }
    mayOpen = w.mayOpen;  // else the pool was closed; the loop reports it
  }

  ++st->opening;
  lk.unlock();
  Result<std::unique_ptr<PooledConn>> opened;
  try {
    opened = st->connect();
  } catch (const std::exception& e) {
    opened.err = Error::New(std::string("opening a connection failed: ") + e.what());
  } catch (...) {
    opened.err = Error::New("opening a connection failed");
  }
  if (!opened.err && !opened.value) opened.err = Error::New("opening a connection failed");
  lk.lock();
  --st->opening;
  if (opened.err) {
    st->slotFreedLocked();
    return {Lease(), opened.err};
  }
  ++st->counters.opened;
  Entry e{std::move(opened.value), st->now()};
  if (st->closed) {
    State::count(st->counters, nullptr);
    toClose.push_back(std::move(e));
    lk.unlock();
    st->closeAll(toClose);
    return {Lease(), Error::New("the connection pool is closed")};
  }
  lk.unlock();
  return {Lease(st, std::move(e)), Error()};
}

int Pool::CloseExpired() {
  std::vector<Entry> expired;
  {
    std::lock_guard lk(state_->mu);
    expired = state_->takeExpiredLocked();
  }
  int n = static_cast<int>(expired.size());
  state_->closeAll(expired);
  return n;
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(state_->mu);
  PoolStats s = state_->counters;
  s.opening = state_->opening;
  s.open = state_->reserved - state_->opening;
  s.idle = static_cast<int>(state_->idle.size());
  s.inUse = s.open - s.idle;
  s.waiting = static_cast<int>(state_->waiters.size());
  return s;
}

}  // namespace tenvo::db
