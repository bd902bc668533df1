// Memory pressure decided on made-up /proc/meminfo figures, a sample every 10 s: nothing for a
// passing dip, a reload of a website after a minute, a restart when the pressure stays, and
// never more often than the bounded rates.
#include "agent/memory_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kTotal = 1'000'000, kThreshold = 102'400;  // a 1 GB board, 100 MiB
constexpr std::uint64_t kLow = 50'000, kPlenty = 500'000;

// Runs samples every kMemoryCheckEvery; each character is one sample: 'l' low, 'p' plenty.
// Returns the acts as "R@<second>" (reload) and "X@<second>" (restart).
std::vector<std::string> run(const std::string& samples, bool website, std::uint64_t threshold = kThreshold) {
  MemoryPolicy policy;
  std::vector<std::string> acts;
  SteadyTime start = SteadyTime(std::chrono::hours(1000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto at = start + kMemoryCheckEvery * static_cast<int>(i);
    std::uint64_t available = samples[i] == 'l' ? kLow : kPlenty;
    MemoryAct act = policy.next(
        {.at = at, .availableKiB = available, .totalKiB = kTotal, .thresholdKiB = threshold, .website = website});
    auto second = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
    if (act == MemoryAct::Reload) acts.push_back("R@" + second);
    if (act == MemoryAct::Restart) acts.push_back("X@" + second);
  }
  return acts;
}

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(MemoryPolicy, Table) {
  using Acts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string samples;
    bool website;
    Acts want;
    std::uint64_t threshold = kThreshold;
  } cases[] = {
      {"plenty", repeat('p', 30), true, {}},
      {"a dip shorter than a minute", repeat('l', 6) + repeat('p', 30), true, {}},
      {"a dip that ends and starts again", repeat('l', 5) + "p" + repeat('l', 5) + repeat('p', 3), true, {}},
      {"a minute low: reload", repeat('l', 7), true, {"R@60"}},
      {"low on after the reload: restart a minute later", repeat('l', 13), true, {"R@60", "X@120"}},
      {"the shell page: no reload, restart", repeat('l', 7), false, {"X@60"}},
      {"relief after the reload", repeat('l', 7) + repeat('p', 30), true, {"R@60"}},
      // Low for 30 minutes: reload, restart, then reloads every 10 min, the next restart only
      // after an hour.
      {"half an hour low", repeat('l', 181), true, {"R@60", "X@120", "R@660", "R@1260"}},
      {"an hour and a half low", repeat('l', 541), true,
       {"R@60", "X@120", "R@660", "R@1260", "R@1860", "R@2460", "R@3060", "R@3660", "X@3720", "R@4260", "R@4860"}},
      {"the shell page low for two hours", repeat('l', 721), false, {"X@60", "X@3660"}},
      // A new spell soon after the last one: the reload waits for its 10 minutes, so the restart
      // comes first only if it may.
      {"a second spell two minutes later", repeat('l', 7) + repeat('p', 12) + repeat('l', 7), true, {"R@60", "X@250"}},
      {"watching turned off", repeat('l', 30), true, {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.samples, c.website, c.threshold), c.want) << c.name;
}

// No reading (an unreadable /proc/meminfo gives zeroes) is no pressure.
TEST(MemoryPolicy, NoReadingIsNoPressure) {
  MemoryPolicy policy;
  SteadyTime t{};
  for (int i = 0; i < 30; ++i, t += kMemoryCheckEvery) {
    EXPECT_EQ(policy.next({.at = t, .availableKiB = 0, .totalKiB = 0, .thresholdKiB = kThreshold, .website = true}),
              MemoryAct::None);
  }
}

}  // namespace
}  // namespace ztv::agent
