// The watchdog pet loop: both halves of the agent that a screen depends on must answer — the local
// server the kiosk shows, and the decision path that puts content on it.
#include "agent/watchdog.hpp"

#include <algorithm>

#include "base/sdnotify.hpp"
#include "net/http.hpp"

namespace ztv::agent {

using namespace std::chrono_literals;

void Liveness::beat() { last_.store(SteadyTime::clock::now().time_since_epoch().count()); }

bool Liveness::freshWithin(Duration limit) const {
  SteadyTime last{SteadyTime::duration(last_.load())};
  return SteadyTime::clock::now() - last <= limit;
}

namespace {

bool serverAnswers(const Context& ctx, const std::string& url, Duration timeout) {
  net::HttpRequest req{.url = url, .timeout = timeout, .limit = 1024, .direct = true};
  auto res = net::httpDo(ctx, req);
  return res && res->status == 200;
}

}  // namespace

void petWatchdog(const Context& ctx, const WatchdogCheck& check, const Liveness& pulse) {
  Duration timeout = std::clamp<Duration>(check.every, 100ms, 5s);
  do {
    if (pulse.freshWithin(check.pulseLimit) && serverAnswers(ctx, check.healthURL, timeout)) {
      (void)sdnotify::send("WATCHDOG=1");
    }
  } while (sleep(ctx, check.every));
}

}  // namespace ztv::agent
