// The memory-pressure steps: reload, then restart, each at a bounded rate.
#include "agent/memory_policy.hpp"

namespace ztv::agent {

namespace {

bool since(const std::optional<SteadyTime>& last, SteadyTime now, Duration every) {
  return !last || now - *last >= every;
}

}  // namespace

MemoryAct MemoryPolicy::next(const MemorySample& s) {
  if (s.totalKiB == 0 || s.thresholdKiB == 0 || s.availableKiB >= s.thresholdKiB) {
    lowSince_.reset();
    reloaded_ = false;
    return MemoryAct::None;
  }
  if (!lowSince_) lowSince_ = s.at;
  if (s.at - *lowSince_ < kMemoryPressureFor) return MemoryAct::None;
  bool reload = s.website && since(lastReload_, s.at, kMemoryReloadEvery);
  MemoryAct act = MemoryAct::None;
  // A reload frees what a leaking page holds at the cost of a moment; a restart frees the whole
  // browser at the cost of a few seconds of an empty screen: the reload comes first.
  if (reload && !reloaded_) {
    act = MemoryAct::Reload;
  } else if (since(lastRestart_, s.at, kMemoryRestartEvery)) {
    act = MemoryAct::Restart;
  } else if (reload) {
    act = MemoryAct::Reload;
  }
  if (act == MemoryAct::None) return act;
  lowSince_ = s.at;
  if (act == MemoryAct::Reload) {
    lastReload_ = s.at;
    reloaded_ = true;
  } else {
    lastRestart_ = s.at;
    reloaded_ = false;  // a new browser: its page may be reloaded first again
  }
  return act;
}

}  // namespace ztv::agent
