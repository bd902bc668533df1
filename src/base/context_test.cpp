#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ztv {
namespace {

using namespace std::chrono_literals;

TEST(Context, SleepReturnsFalseAtOnceWhenAlreadyEnded) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep(ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(is(ctx.err(), ErrCanceled));
}

TEST(Context, SleepRunsItsCourseOnALiveContext) {
  EXPECT_TRUE(sleep(Context::background(), 1ms));
}

TEST(Context, DeadlineEndsTheContextAndWakesCallbacks) {
  auto ctx = Context::background().withTimeout(50ms);
  std::atomic<bool> woke{false};
  auto reg = ctx.onDone([&] { woke = true; });
  EXPECT_FALSE(sleep(ctx, 10s));
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded));
  for (int i = 0; i < 100 && !woke; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(woke);
}

TEST(Context, ChildEndsWithParentAndTakesTheEarlierDeadline) {
  auto parent = Context::background().withTimeout(1h);
  auto child = parent.withTimeout(2h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  auto grandchild = child.withCancel();
  parent.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), ErrCanceled));
  // Cancelling a child never ends its parent.
  auto p2 = Context::background().withCancel();
  p2.withCancel().cancel();
  EXPECT_FALSE(p2.done());
}

TEST(Context, AGraceOutlivesTheParentsEndByItsLengthOnly) {
  auto parent = Context::background().withCancel();
  auto live = parent.withGrace(50ms);
  auto longer = parent.withGrace(1h);
  EXPECT_FALSE(live.done());
  EXPECT_FALSE(live.deadline());  // nothing bounds it while the parent lives
  parent.cancel();
  EXPECT_FALSE(longer.done());    // the parent's end starts the grace, it does not end it
  ASSERT_TRUE(longer.deadline());
  EXPECT_TRUE(live.waitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(is(live.err(), ErrDeadlineExceeded));
  // Made from a context that has already ended, the grace starts at once.
  auto late = parent.withGrace(50ms);
  EXPECT_FALSE(late.done());
  EXPECT_TRUE(late.waitUntil(std::chrono::steady_clock::now() + 10s));
  // Its own cancel ends it like any context.
  longer.cancel();
  EXPECT_TRUE(is(longer.err(), ErrCanceled));
}

TEST(Context, CallbackRegisteredAfterTheEndRunsAtOnce) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  bool ran = false;
  auto reg = ctx.onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, ManyThreadsWaitingAreAllWokenByOneCancel) {
  auto ctx = Context::background().withCancel();
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      auto child = ctx.withTimeout(1h);
      if (!sleep(child, 1h)) ++woken;
    });
  }
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 16);
}

TEST(Context, ConcurrentCancelDeadlineAndRegistrationNeverRace) {
  // Cancels, deadlines, child creation and unregistration from many threads at once; the
  // sanitizer builds turn any race or use-after-free here into a failure.
  for (int round = 0; round < 50; ++round) {
    auto root = Context::background().withCancel();
    std::vector<std::thread> ts;
    std::atomic<int> calls{0};
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] {
        auto c = root.withTimeout(std::chrono::microseconds(50 * i));
        auto reg = c.onDone([&] { ++calls; });
        if (i % 3 == 0) c.cancel();
        sleep(c, 1ms);
      });
    }
    root.cancel();
    for (auto& t : ts) t.join();
    EXPECT_LE(calls, 8);
  }
}

TEST(Context, DestroyedRegistrationIsNotCalled) {
  auto ctx = Context::background().withCancel();
  bool ran = false;
  { auto reg = ctx.onDone([&] { ran = true; }); }
  ctx.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ARegistrationDroppedWhileAnotherCallbackRunsIsNeverCalled) {
  // The end runs callbacks one after another. A registration dropped while an earlier one still
  // runs (a waiter that saw the end and returned) must not be called afterwards: its owner's state
  // may be gone by then.
  auto ctx = Context::background().withCancel();
  std::atomic<bool> firstRunning{false}, letFirstGo{false}, laterRan{false};
  auto first = ctx.onDone([&] {
    firstRunning = true;
    while (!letFirstGo) std::this_thread::yield();
  });
  auto later = ctx.onDone([&] { laterRan = true; });
  std::thread ender([&] { ctx.cancel(); });
  while (!firstRunning) std::this_thread::yield();
  later = Context::Registration{};  // dropped, as a waiter that returned drops its own
  letFirstGo = true;
  ender.join();
  EXPECT_FALSE(laterRan);
}

TEST(Context, HugeDurationsSaturateInsteadOfWrapping) {
  const SteadyTime now = std::chrono::steady_clock::now();
  struct Case {
    SteadyTime base;
    Duration step;
    SteadyTime want;
  } cases[] = {
      {now, 5s, now + 5s},
      {now, -5s, now - 5s},
      {now, Duration::max(), SteadyTime::max()},
      {SteadyTime::max() - 1s, 2s, SteadyTime::max()},
      {SteadyTime::min() + 1s, -2s, SteadyTime::min()},
      {now, Duration::min(), SteadyTime(now.time_since_epoch() + Duration::min())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturatingAdd(c.base, c.step).time_since_epoch().count(), c.want.time_since_epoch().count())
        << c.step.count();
  }

  // A period of nearly 2^63 ns is "never" while the context lives, not a deadline in the past.
  auto forever = Context::background().withTimeout(Duration::max());
  EXPECT_FALSE(forever.done());
  EXPECT_EQ(forever.deadline(), SteadyTime::max());
  EXPECT_GT(forever.remaining(0s), 24h * 365 * 100);
  EXPECT_TRUE(Context::background().withTimeout(Duration::min()).done());
  EXPECT_EQ(Context::background().withDeadline(SteadyTime::min()).remaining(1s), 0s);

  // A sleep of 2562047h47m16s (the largest whole-second period) ends with its context.
  auto shortLived = Context::background().withTimeout(50ms);
  EXPECT_FALSE(sleep(shortLived, 2562047h + 47min + 16s));
  EXPECT_TRUE(shortLived.done());
  EXPECT_FALSE(sleep(shortLived, Duration::max()));
  EXPECT_TRUE(sleep(Context::background(), Duration::min()));
}

}  // namespace
}  // namespace ztv
