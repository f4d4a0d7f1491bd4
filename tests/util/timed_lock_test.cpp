#include "util/timed_lock.h"

#include <chrono>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace tenvo::util {
namespace {

using namespace std::chrono_literals;

TEST(TimedLockTest, ABoundedWaitGivesUpWhileHeldAndGetsTheLockOnceReleased) {
  TimedLock lock;
  std::unique_lock held(lock);
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_for(20ms));

  // A waiter gets the lock once it is released: at the release when it was
  // already waiting, not at the end of its wait.
  auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&] {
    const bool got = lock.try_lock_for(60s);
    if (got) lock.unlock();
    return got;
  });
  held.unlock();
  EXPECT_TRUE(waiter.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_for(0ms));
  lock.unlock();
}

}  // namespace
}  // namespace tenvo::util
