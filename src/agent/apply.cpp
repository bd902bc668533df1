// Desired-state application: the one place where the stored state becomes what the screen shows,
// and the two loops that re-apply it when time alone changes the outcome.
#include "agent/agent.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ztv::agent {

std::string Agent::displayName() const {
  std::string name = store->Name();
  return name.empty() ? config.Hostname : name;
}

void Agent::applyState() {
  auto ctx = stop.withTimeout(timing.applyLimit);
  // A step that cannot have the lock in time is skipped.
  auto lock = lockWithin(applyMutex_, ctx);
  if (!lock) {
    if (stop.done()) return;
    log.warn("apply state", {{"err", Error::wrap("wait for the previous application", lock.error())}});
    // The view loop applies it again: a change of the settings alone would otherwise be lost.
    std::lock_guard guard(mutex_);
    applyLost_ = true;
    return;
  }
  auto live = store->Active(clock());
  state::Settings settings = store->Settings();
  std::int64_t version = store->Version();
  std::string name = displayName();
  local->Set([&](local::View& v) {
    v.Settings = settings;
    v.Version = version;
    v.Content = live.content;
    v.Source = live.source;
    v.Name = name;
    if (v.Mode != "pairing") v.Mode = live.content ? "content" : "idle";
  });
  player->Apply(ctx, live.content, version, settings);
  applyCursor(ctx, settings.HideCursor || version == 0);
  applyScreenHours(ctx);
  applyWifiCountry(ctx, settings.WifiCountry);
  ctx.cancel();
}

// Called with applyMutex_ held, so marker check, change and kiosk restart happen as one step.
void Agent::applyCursor(const Context& ctx, bool hide) {
  std::string marker = fs::join(config.StateDir, "show-cursor");
  struct stat sb{};
  bool present = ::stat(marker.c_str(), &sb) == 0;
  if (present != hide) return;  // absent while hidden, present while shown: nothing to do
  if (hide) {
    std::remove(marker.c_str());
  } else {
    (void)fs::writeFile(marker, "1\n", 0640);
  }
  {
    std::lock_guard lock(mutex_);
    if (!cursorChanged_) {
      cursorChanged_ = true;
      return;
    }
  }
  log.info("cursor visibility changed; restarting kiosk", {{"hide", hide}});
  (void)system->RestartKiosk(ctx);
}

// Called with applyMutex_ held: the decision and the display switch happen as one step.
void Agent::applyScreenHours(const Context& ctx) {
  bool on = store->ScreenShouldBeOn(clock());
  bool changed, first;
  {
    std::lock_guard lock(mutex_);
    changed = !screenOn_ || *screenOn_ != on;
    screenOn_ = on;
    first = !screenActedOn_;
    if (changed) screenActedOn_ = true;
  }
  if (!changed) return;
  log.info("screen hours", {{"on", on}});
  if (!on || !first) (void)system->DisplayPower(ctx, on);
  player->Blank(ctx, !on);
}

void Agent::noteWifiCountry(const std::string& code) {
  std::lock_guard lock(mutex_);
  wifiCountry_ = toUpper(trimSpace(code));
}

void Agent::applyWifiCountry(const Context& ctx, const std::string& country) {
  std::string code = toUpper(trimSpace(country));
  if (code.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (wifiCountry_ == code) return;
  }
  if (auto done = wifi->SetCountry(ctx, code); !done) {
    log.warn("wifi country", {{"country", code}, {"err", done.error()}});
    return;
  }
  noteWifiCountry(code);
  log.info("wifi country applied", {{"country", code}});
}

bool Agent::takeLostApplication() {
  std::lock_guard lock(mutex_);
  return std::exchange(applyLost_, false);
}

void Agent::viewLoop(const Context& ctx) {
  std::string last;
  do {
    auto live = store->Active(clock());
    std::string key = live.source;
    if (live.content) key += "|" + live.content->ID;
    if (key != last || takeLostApplication()) {
      applyState();
      last = key;
    }
    pulse.beat();
  } while (sleep(ctx, timing.viewPeriod));
}

void Agent::screenHoursLoop(const Context& ctx) {
  do {
    auto step = ctx.withTimeout(timing.applyLimit);
    if (auto lock = lockWithin(applyMutex_, step); lock) applyScreenHours(step);
    step.cancel();
  } while (sleep(ctx, timing.screenHoursPeriod));
}

}  // namespace ztv::agent
