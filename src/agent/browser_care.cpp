// Browser care: a kiosk browser that runs for months grows until it fails. Every careEvery the
// agent reads the board's free memory and meets pressure before the kernel's OOM killer does, and
// once a day restarts a browser that has run for a day while nobody sees the screen.
#include "agent/agent.hpp"
#include "agent/refresh_policy.hpp"
#include "state/schedule.hpp"
#include "system/system.hpp"

namespace ztv::agent {

namespace {

std::int64_t mebibytes(std::uint64_t kib) { return static_cast<std::int64_t>(kib / 1024); }

}  // namespace

void Agent::browserCareLoop(const Context& ctx) {
  while (sleep(ctx, timing.careEvery)) careTick(ctx);
}

void Agent::careTick(const Context& ctx) {
  memoryTick(ctx);
  refreshTick(ctx);
}

void Agent::memoryTick(const Context& ctx) {
  telemetry::Memory m = meminfo();
  std::uint64_t threshold = config.MemoryLow.below(m.totalKiB, 1024);
  MemoryAct act = memoryCare_.next({.at = monotonic(), .availableKiB = m.availableKiB, .totalKiB = m.totalKiB,
                                    .thresholdKiB = threshold, .website = player->showingWebsite()});
  if (act == MemoryAct::None) return;
  auto seen = [&](std::string_view msg) {
    log.warn(msg, {{"available_mib", mebibytes(m.availableKiB)},
                   {"total_mib", mebibytes(m.totalKiB)},
                   {"threshold_mib", mebibytes(threshold)}});
  };
  if (act == MemoryAct::Reload) {
    seen("memory low; reloading page");
    if (auto done = player->Reload(ctx); !done) log.warn("memory low: reload", {{"err", done.error()}});
    return;
  }
  seen("memory low; restarting browser");
  if (auto done = player->RestartBrowser(ctx, timing.browserBack); !done) {
    log.warn("memory low: restart", {{"err", done.error()}});
  }
}

bool Agent::commandRunning() const {
  if (commandTasks.running() > 0) return true;
  for (auto& [type, group] : vitalCommandTasks) {
    if (group.running() > 0) return true;
  }
  return false;
}

bool Agent::screenSwitchedOff() const {
  std::lock_guard lock(mutex_);
  return screenOn_ == false;
}

void Agent::refreshTick(const Context& ctx) {
  if (config.BrowserRefreshAt < 0) return;
  state::Settings settings = store->Settings();
  RefreshFacts facts{.now = clock(),
                     .monotonic = monotonic(),
                     .zone = screenZone(settings),
                     .screenHours = state::hasScreenHours(settings),
                     .quietAt = config.BrowserRefreshAt,
                     .commandRunning = commandRunning(),
                     .browserSince = std::max(started, player->browserSince()),
                     .lastRefresh = lastRefresh_};
  // Dark by the hours and switched off by the agent: a decision the screen-hours loop has not
  // carried out yet is not dark yet.
  facts.screenOff = facts.screenHours && !store->ScreenShouldBeOn(facts.now) && screenSwitchedOff();
  RefreshWhy why = refreshMoment(facts);
  if (why == RefreshWhy::None) return;
  // Only in a moment for a refresh, and only when the agent's own count finds the browser young,
  // is the service manager asked: the browser may be older than the agent, which an update or a
  // restart of the agent's own made young.
  if (browserAge(facts) < kBrowserRefreshAge) {
    facts.browserStarted = kioskStarted(ctx);
    if (browserAge(facts) < kBrowserRefreshAge) return;
  }
  lastRefresh_ = facts.monotonic;  // a restart that fails is not tried again today either
  auto age = std::chrono::duration_cast<std::chrono::seconds>(browserAge(facts));
  log.info("browser refresh", {{"reason", refreshReason(why)}, {"browser_age", age}});
  auto from = std::chrono::steady_clock::now();
  Done done = player->RestartBrowser(ctx, timing.browserBack);
  if (!done) {
    log.warn("browser refresh", {{"err", done.error()}});
    return;
  }
  log.info("browser refreshed", {{"took", std::chrono::steady_clock::now() - from},
                                 {"planned_restarts", player->plannedRestarts()}});
}

std::optional<std::chrono::system_clock::time_point> Agent::kioskStarted(const Context& ctx) {
  KioskStart seen{.browserSince = player->browserSince(), .plannedRestarts = player->plannedRestarts()};
  if (kioskStart_ && kioskStart_->browserSince == seen.browserSince &&
      kioskStart_->plannedRestarts == seen.plannedRestarts) {
    return kioskStart_->at;
  }
  if (auto at = system->KioskStartedAt(ctx)) {
    seen.at = *at;
  } else {
    log.info("kiosk start unknown", {{"err", at.error()}});
  }
  kioskStart_ = seen;
  return seen.at;
}

}  // namespace ztv::agent
