// Desired-state application: the one place where the stored state becomes what the screen shows,
// and the two loops that re-apply it when time alone changes the outcome.
#include "agent/agent.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ztv::agent {

std::string Agent::displayName() const {
  std::string name = st->Name();
  return name.empty() ? cfg.Hostname : name;
}

void Agent::applyState() {
  auto ctx = Context::background().withTimeout(timing.applyLimit);
  auto live = st->Active(std::chrono::system_clock::now());
  state::Settings settings = st->Settings();
  local->Set([&](local::View& v) {
    v.Settings = settings;
    v.Version = st->Version();
    v.Content = live.content;
    v.Source = live.source;
    v.Name = displayName();
    if (v.Mode != "pairing") v.Mode = live.content ? "content" : "idle";
  });
  pl->Apply(ctx, live.content, st->Version(), settings);
  applyCursor(ctx, settings.HideCursor);
  applyScreenHours(ctx);
  applyWifiCountry(ctx, settings.WifiCountry);
  ctx.cancel();
}

void Agent::applyCursor(const Context& ctx, bool hide) {
  bool effective = hide || st->Version() == 0;
  std::string marker = fs::join(cfg.StateDir, "show-cursor");
  struct stat sb{};
  bool present = ::stat(marker.c_str(), &sb) == 0;
  if (present != effective) return;  // absent while hidden, present while shown: nothing to do
  if (effective) {
    std::remove(marker.c_str());
  } else {
    (void)fs::writeFile(marker, "1\n", 0640);
  }
  {
    std::lock_guard lk(mu);
    if (!cursorInit) {
      cursorInit = true;
      return;
    }
  }
  log.info("cursor visibility changed; restarting kiosk", {{"hide", effective}});
  (void)sys->RestartKiosk(ctx);
}

void Agent::applyScreenHours(const Context& ctx) {
  bool on = st->ScreenShouldBeOn(std::chrono::system_clock::now());
  bool changed, first;
  {
    std::lock_guard lk(mu);
    changed = !screenOn || *screenOn != on;
    screenOn = on;
    first = !screenOnce;
    if (changed) screenOnce = true;
  }
  if (!changed) return;
  log.info("screen hours", {{"on", on}});
  if (!on || !first) (void)sys->DisplayPower(ctx, on);
  pl->Blank(ctx, !on);
}

void Agent::applyWifiCountry(const Context& ctx, const std::string& country) {
  std::string code = toUpper(trimSpace(country));
  if (code.empty()) return;
  {
    std::lock_guard lk(mu);
    if (wifiCC == code) return;
  }
  if (auto st2 = wifi->SetCountry(ctx, code); !st2) {
    log.warn("wifi country", {{"country", code}, {"err", st2.error()}});
    return;
  }
  {
    std::lock_guard lk(mu);
    wifiCC = code;
  }
  log.info("wifi country applied", {{"country", code}});
}

void Agent::viewLoop(const Context& ctx) {
  std::string last;
  do {
    auto live = st->Active(std::chrono::system_clock::now());
    std::string key = live.source;
    if (live.content) key += "|" + live.content->ID;
    if (key != last) {
      applyState();
      last = key;
    }
  } while (sleep(ctx, timing.viewPeriod));
}

void Agent::screenHoursLoop(const Context& ctx) {
  do {
    applyScreenHours(ctx);
  } while (sleep(ctx, timing.screenHoursPeriod));
}

}  // namespace ztv::agent
