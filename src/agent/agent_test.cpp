#include "agent/agent.hpp"

#include <gtest/gtest.h>

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectJitter, DrawsBelowHalfTheBaseButNeverBelowTheFloor) {
  struct Case {
    Duration base, limit;
  } cases[] = {{1s, 5s}, {8s, 5s}, {10s, 5s}, {64s, 32s}, {11s, 5500ms}};
  for (const auto& c : cases) {
    Duration lo = Duration::max(), hi = Duration::min();
    for (int i = 0; i < 2000; ++i) {
      Duration j = reconnectJitter(c.base);
      lo = std::min(lo, j);
      hi = std::max(hi, j);
    }
    EXPECT_GE(lo, 0ns);
    EXPECT_LT(hi, c.limit);
    EXPECT_GT(hi, c.limit / 2);  // the draws spread over the range, not a constant
  }
}

TEST(Timing, ScaleShrinksTheReconnectAndPairingWaits) {
  Timing t = Timing::scaled(0.01);
  EXPECT_EQ(t.reconnectBase, 10ms);
  EXPECT_EQ(t.jitterFloor, 50ms);
  EXPECT_EQ(t.pairRetry, 50ms);
  EXPECT_EQ(t.viewPeriod, 30s);
}

}  // namespace
}  // namespace ztv::agent
