// What the agent does when the board runs short of memory, before the kernel's OOM killer picks
// a victim: a website (the usual leaker) is reloaded once the pressure has lasted a while, the
// browser restarted when it lasts on; each at a bounded rate. Decided on the samples it is given,
// so tests feed it a made-up /proc/meminfo.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/context.hpp"

namespace ztv::agent {

// Between two samples of MemAvailable: one read of /proc/meminfo.
inline constexpr Duration kMemoryCheckEvery = std::chrono::seconds(10);
// How long available memory stays below the threshold before anything is done, and again after
// each step before the next: a passing peak (a big image decoded, apt's lists) is left alone.
inline constexpr Duration kMemoryPressureFor = std::chrono::minutes(1);
// The most one reload in this time, and one browser restart in this one: a board whose memory
// another program takes must not see its screen reloaded or restarted over and over.
inline constexpr Duration kMemoryReloadEvery = std::chrono::minutes(10);
inline constexpr Duration kMemoryRestartEvery = std::chrono::hours(1);

struct MemorySample {
  SteadyTime at;                    // the monotonic clock
  std::uint64_t availableKiB = 0;   // MemAvailable
  std::uint64_t totalKiB = 0;       // MemTotal; 0: no reading
  std::uint64_t thresholdKiB = 0;   // below this is pressure; 0: not watched
  bool website = false;             // the screen shows a website now
};

enum class MemoryAct { None, Reload, Restart };

class MemoryPolicy {
 public:
  MemoryAct next(const MemorySample& sample);

 private:
  std::optional<SteadyTime> lowSince_;  // pressure since; the last step restarts the count
  bool reloaded_ = false;               // this spell of pressure already had its reload
  std::optional<SteadyTime> lastReload_, lastRestart_;
};

}  // namespace ztv::agent
