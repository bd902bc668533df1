/*
 * Checks the waiting times the agent derives: the random reconnect delay, the scaled test timings
 * and the configured periods made safe. The first two and the last call the free functions and
 * Timing directly, while the development-mode test builds a whole agent in a temporary state
 * directory to see which timings it ends up with. That test sets a process-wide environment
 * variable and removes it at its end.
 */
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include "testing/fake_servers.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectJitter, DrawsBelowHalfTheBaseButNeverBelowTheFloor) {
  // limit is the larger of half the base and the default 5 s floor: 8 s halves to 4 s, so the
  // floor wins, while 11 s halves to 5.5 s.
  struct Case {
    Duration base, limit;
  } cases[] = {{1s, 5s}, {8s, 5s}, {10s, 5s}, {64s, 32s}, {11s, 5500ms}};
  for (const auto& c : cases) {
    // Starting at the opposite extremes lets the first draw replace both.
    Duration lo = Duration::max(), hi = Duration::min();
    for (int i = 0; i < 2000; ++i) {
      Duration j = reconnectJitter(c.base);
      lo = std::min(lo, j);
      hi = std::max(hi, j);
    }
    EXPECT_GE(lo, 0ns);
    EXPECT_LT(hi, c.limit);
    // Uniform draws miss the upper half 2000 times running with a chance of 2^-2000, so this does
    // not fail by bad luck.
    EXPECT_GT(hi, c.limit / 2);  // the draws spread over the range, not a constant
  }
}

TEST(Timing, ScaleShrinksTheReconnectAndPairingWaits) {
  Timing t = Timing::scaled(0.01);
  EXPECT_EQ(t.reconnectBase, 10ms);
  EXPECT_EQ(t.jitterFloor, 50ms);
  EXPECT_EQ(t.pairRetry, 50ms);
  // The view period keeps its default, as the scale leaves it alone.
  EXPECT_EQ(t.viewPeriod, 30s);
}

TEST(Timing, TheTestScaleIsObeyedOnlyInDevelopmentMode) {
  testing::TempDir dir;
  ASSERT_EQ(::setenv("ZTV_TEST_TIME_SCALE", "0.01", 1), 0);
  for (bool dev : {false, true}) {
    config::Config cfg = config::Defaults();
    cfg.StateDir = dir.path();
    cfg.Dev = dev;
    auto a = buildAgent(cfg, Logger([](std::string_view) {}), Context::background().withCancel());
    EXPECT_EQ(a->timing.reconnectBase, dev ? 10ms : 1s) << "dev " << dev;
    EXPECT_EQ(a->timing.pairRetry, dev ? 50ms : 5s) << "dev " << dev;
  }
  ::unsetenv("ZTV_TEST_TIME_SCALE");
}

// Zero and negative periods fall back to the defaults, 1 ns is raised to each period's own floor,
// and 2 h passes unchanged.
TEST(SafePeriods, NoConfiguredPeriodCanMakeALoopSpin) {
  const config::Config defaults = config::Defaults();
  struct Case {
    Duration given, heartbeat, watchdog, update, screen;  // a screen check of 0 or less is off
  } cases[] = {
      {0s, defaults.HeartbeatInterval, defaults.WatchdogTimeout, defaults.UpdateInterval, 0s},
      {-5s, defaults.HeartbeatInterval, defaults.WatchdogTimeout, defaults.UpdateInterval, 0s},
      {1ns, 1s, 15s, 1min, 1s},
      {2h, 2h, 2h, 2h, 2h},
  };
  for (const auto& c : cases) {
    config::Config cfg = defaults;
    cfg.HeartbeatInterval = cfg.WatchdogTimeout = cfg.UpdateInterval = cfg.ScreenCheckInterval = c.given;
    config::Config safe = withSafePeriods(cfg);
    EXPECT_EQ(safe.HeartbeatInterval, c.heartbeat) << c.given.count();
    EXPECT_EQ(safe.WatchdogTimeout, c.watchdog) << c.given.count();
    EXPECT_EQ(safe.UpdateInterval, c.update) << c.given.count();
    EXPECT_EQ(safe.ScreenCheckInterval, c.screen) << c.given.count();
  }
}

}  // namespace
}  // namespace ztv::agent
