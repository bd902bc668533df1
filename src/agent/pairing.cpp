// Pairing: ask for a code, show it, poll until an operator claims the screen, store the identity.
#include "agent/agent.hpp"

#include <algorithm>
#include <cstdint>

namespace ztv::agent {

namespace {

// The longest pause between two polls, whatever the control plane asks: a longer one would let
// a claimed screen wait for many minutes, and an interval of billions of seconds would overflow.
constexpr std::int64_t kMaxPollIntervalSeconds = 300;

}  // namespace

Done Agent::pair(const Context& ctx) {
  auto start = cloud->StartPairing(ctx, hardware, config.EnrollToken, config.DisplayName, config.GroupID);
  if (!start) {
    local->Set([](local::View& v) {
      v.Mode = "pairing";
      v.Code.clear();
      v.Online = false;
    });
    return fail(start.error());
  }
  log.info("pairing code issued", {{"code", start->Code}, {"expires", start->ExpiresAt}});
  local->Set([&](local::View& v) {
    v.Mode = "pairing";
    v.Code = start->Code;
    v.Online = true;
  });
  if (auto lock = lockWithin(applyMutex_, ctx.withTimeout(timing.applyLimit)); lock) {
    player->Apply(ctx, std::nullopt, 0, store->Settings());
  }

  cloud::Client::Poll claim;
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    auto interval = std::chrono::seconds(std::clamp<std::int64_t>(start->PollInterval, 1, kMaxPollIntervalSeconds));
    if (!sleep(ctx, interval)) return fail(ctx.err());
    auto poll = cloud->PollPairing(ctx, start->PollToken);
    if (!poll && is(poll.error(), cloud::ErrPairingCodeExpired)) {
      log.info("pairing code expired; requesting a new one");
      return {};
    }
    if (!poll) {
      local->Set([](local::View& v) { v.Online = false; });
      log.warn("poll", {{"err", poll.error()}});
      continue;
    }
    local->Set([](local::View& v) { v.Online = true; });
    if (poll->Claimed) {
      claim = *poll;
      break;
    }
  }

  identity::Identity id{.DeviceID = claim.DeviceID, .Token = claim.DeviceToken, .WorkerURL = config.WorkerURL,
                        .PairedAt = Time::now()};
  if (auto saved = identity::Save(config.StateDir, id); !saved) return saved;
  log.info("paired", {{"device_id", id.DeviceID}});
  local->Set([](local::View& v) {
    v.Mode = "idle";
    v.Code.clear();
  });
  return {};
}

}  // namespace ztv::agent
