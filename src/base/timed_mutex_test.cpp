// Taking a lock within a context: the error of a wait that ran out always says why.
#include "base/timed_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/eventually.hpp"

namespace ztv {
namespace {

using namespace std::chrono_literals;

TEST(LockWithin, TakesAFreeLockAndNamesTheReasonWhenItCannot) {
  TimedMutex mutex;
  {
    auto lock = lockWithin(mutex, Context::background().withTimeout(1s));
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->owns_lock());
  }
  std::unique_lock held(mutex);
  // The wait ends at the deadline, often a moment before the context has noticed it: the error
  // is the deadline's all the same, every time.
  for (int i = 0; i < 50; ++i) {
    auto ctx = Context::background().withTimeout(2ms);
    auto lock = lockWithin(mutex, ctx);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), "context deadline exceeded") << "attempt " << i;
  }
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto lock = lockWithin(mutex, cancelled);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(), "context canceled");
  // Released in time: taken.
  std::thread release([&] {
    std::this_thread::sleep_for(20ms);
    held.unlock();
  });
  EXPECT_TRUE(lockWithin(mutex, Context::background().withTimeout(30s)));
  release.join();
}

// A stop must not wait out the lock's whole time: the end of the context wakes the waiter at once.
TEST(LockWithin, TheEndOfTheContextWakesTheWait) {
  TimedMutex mutex;
  std::unique_lock held(mutex);
  auto ctx = Context::background().withCancel();
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    auto lock = lockWithin(mutex, ctx);
    EXPECT_FALSE(lock);
    EXPECT_TRUE(!lock && is(lock.error(), ErrCanceled));
    returned = true;
  });
  std::this_thread::sleep_for(20ms);  // most often already waiting; either way it must return
  ctx.cancel();
  // Without the wake-up the waiter sits out the 30 s fallback of a context without a deadline.
  EXPECT_TRUE(testing::eventually([&] { return returned.load(); }, 10s));
  waiter.join();
  held.unlock();
  EXPECT_TRUE(lockWithin(mutex, Context::background().withTimeout(1s)));
}

}  // namespace
}  // namespace ztv
