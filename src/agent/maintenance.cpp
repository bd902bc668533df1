// Maintenance loops: self-update checks, the OS-update status refresh and the maintenance-window
// policy, and the policy file read by the OS-update helper.
#include "agent/agent.hpp"

#include "base/fs.hpp"
#include "base/zone.hpp"
#include "state/policy.hpp"

namespace ztv::agent {

using namespace std::chrono_literals;

void Agent::writeOSPolicyFile() {
  // Replaced like the other state files: a power cut mid-write must not leave the helper an
  // empty file. Write errors are ignored; the helper keeps the previous decision. An unchanged
  // policy is not written again: an SD card wears with every write.
  std::string path = fs::join(config.StateDir, "os-update.policy");
  std::string text = state::policyFileText(store->Settings().OSUpdates);
  if (fs::readFile(path).value_or("") == text) return;
  (void)fs::writeAtomic(path, text, 0644);
}

void Agent::updateLoop(const Context& ctx) {
  if (!sleep(ctx, timing.updateFirst)) return;
  update::DownloadThrough downloader(*cloud);
  do {
    updater->Turn(ctx, downloader, config.UpdateManifestURL,
                  [this](const Context& c) { (void)system->RestartAgent(c); });
  } while (sleep(ctx, config.UpdateInterval));
}

void Agent::osStatusLoop(const Context& ctx) {
  if (!sleep(ctx, timing.osStatusFirst)) return;
  if (!osUpdates->WaitCapable(ctx)) return;
  if (auto status = osUpdates->Status(ctx); !status) log.warn("os updates: status", {{"err", status.error()}});
  while (sleep(ctx, timing.osCheckEvery)) {
    if (osUpdates->Applying()) continue;
    if (auto status = osUpdates->Check(ctx); !status) log.warn("os updates: check", {{"err", status.error()}});
  }
}

void Agent::osPolicyLoop(const Context& ctx) {
  if (!sleep(ctx, timing.policyFirst)) return;
  do {
    osPolicyTick(ctx);
  } while (sleep(ctx, timing.policyEvery));
}

// The display's zone when it names a known zone, else the device's ("").
std::string screenZone(const state::Settings& settings) {
  return !settings.Timezone.empty() && zoneExists(settings.Timezone) ? settings.Timezone : std::string();
}

void Agent::osPolicyTick(const Context& ctx) {
  state::Settings settings = store->Settings();
  state::Policy policy = settings.OSUpdates.value_or(state::Policy{.Mode = "auto"});
  if (policy.Mode != "auto" || !osUpdates->Capable()) return;
  if (osUpdates->Applying()) return;
  std::string zone = screenZone(settings);
  auto now = clock();
  if (!policy.InWindow(now, zone)) return;
  osupdate::UpdateStatus last = osUpdates->Cached();
  auto nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (last.LastApply > 0 && nowUnix - last.LastApply < timing.applyMinAge / 1s) {
    maybeRebootForUpdates(ctx, policy, zone, last);
    return;
  }
  log.info("os updates: maintenance window open; applying");
  auto applied = osUpdates->Apply(ctx);
  if (!applied) {
    log.warn("os updates: apply", {{"err", applied.error()}});
    return;
  }
  const osupdate::UpdateStatus& status = *applied;
  log.info("os updates: applied",
           {{"result", status.LastResult}, {"message", status.LastMessage}, {"reboot_required", status.RebootRequired}});
  maybeRebootForUpdates(ctx, policy, zone, status);
}

void Agent::maybeRebootForUpdates(const Context& ctx, const state::Policy& policy, const std::string& zone,
                                  const osupdate::UpdateStatus& status) {
  if (!status.RebootRequired || policy.Reboot == "never") return;
  if (!policy.InWindow(clock(), zone) || monotonic() - started < timing.rebootAfterStart) return;
  log.info("os updates: reboot required; rebooting inside the maintenance window");
  osUpdates->NoteRebooted();
  (void)system->Reboot(ctx);
}

}  // namespace ztv::agent
