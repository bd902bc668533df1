// Taking a lock within a context: the error of a wait that ran out always says why.
#include "base/timed_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace ztv
