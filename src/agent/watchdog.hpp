// systemd's watchdog, petted only while the agent really works: a hung agent stops petting and is
// restarted by the service manager.
#pragma once

#include <atomic>
#include <string>

#include "base/context.hpp"

namespace ztv::agent {

// Liveness is the pulse of the agent's decision path: the view loop beats it on every turn. That loop
// takes the store's and the local server's locks like every decision does, so a deadlock or a stuck
// application of state stops the pulse.
class Liveness {
 public:
  void beat();
  bool freshWithin(Duration limit) const;

 private:
  std::atomic<SteadyTime::rep> last_{SteadyTime::clock::now().time_since_epoch().count()};
};

struct WatchdogCheck {
  Duration every;           // pause between pets (a third of systemd's interval)
  Duration pulseLimit;      // oldest pulse that still counts as alive
  std::string healthURL;    // the local server's health page
};

// Pets the watchdog every check.every while the local server answers healthURL and the pulse is
// fresh; returns when ctx ends.
void petWatchdog(const Context& ctx, const WatchdogCheck& check, const Liveness& pulse);

}  // namespace ztv::agent
