// The session loop: keep one control-plane session, reconnect with growing randomised delays,
// return to pairing when the control plane no longer knows the device.
#include "agent/agent.hpp"

#include <random>

namespace ztv::agent {

Duration reconnectJitter(Duration d, Duration floor) {
  Duration n = d / 2;
  if (n < floor) n = floor;
  if (n.count() <= 0) return Duration(0);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> dist(0, n.count() - 1);
  return Duration(dist(rng));
}

void Agent::setOnline(bool on) {
  local->Set([on](local::View& v) { v.Online = on; });
}

void Agent::onConnected(const std::shared_ptr<cloud::Session>& session, const identity::Identity& id,
                        Duration& base) {
  {
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  setOnline(true);
  if (updater) updater->Healthy(stop);
  base = timing.reconnectBase;
  log.info("connected", {{"device_id", id.DeviceID}});
}

void Agent::unpair(const Error& reason) {
  log.warn("device unpaired; returning to pairing screen", {{"reason", reason}});
  (void)identity::Clear(config.StateDir);
  // Back to no desired state at all (version 0) rather than one above the last: whatever version
  // the old pairing reached, the next pairing's states must be taken.
  store->Clear(Time::now());
  // The files belonged to the old pairing's content.
  media->Clear();
  applyState();
}

void Agent::runSession(const Context& ctx, const identity::Identity& id) {
  Duration base = timing.reconnectBase;
  while (!ctx.done()) {
    Error err = errOf(cloud->Connect(ctx, id.Token, *this, config.HeartbeatInterval,
                                     [&](std::shared_ptr<cloud::Session> s) { onConnected(s, id, base); }));
    {
      std::lock_guard lock(mutex_);
      session_.reset();
    }
    setOnline(false);
    if (is(err, cloud::ErrUnpaired) || is(err, cloud::ErrDeviceTokenRejected)) {
      unpair(err);
      return;
    }
    if (ctx.done()) return;
    Duration delay = base + reconnectJitter(base, timing.jitterFloor);
    log.info("connection lost; reconnecting",
             {{"err", err}, {"in", std::chrono::duration_cast<std::chrono::milliseconds>(delay)}});
    if (!sleep(ctx, delay)) return;
    if (base < timing.reconnectCap) base *= 2;
  }
}

void Agent::OnDesiredState(wire::DesiredState desired) {
  const std::int64_t version = desired.Version;
  if (!store->Accept(std::move(desired))) return;
  // The screen changes first and the files follow, as durable as ever: on an SD card each flush
  // takes tens of milliseconds, and a kill in between leaves the previous state.json, which the
  // control plane sends again at the next session.
  applyState();
  // Only hands the URLs to the media worker: nothing is fetched on this reading thread.
  media->Want(*store->Contents());
  store->Save();
  writeOSPolicyFile();
  // Logged once the state is on disk, so the line means the state survives a restart.
  log.info("desired state", {{"version", version}});
}

}  // namespace ztv::agent
