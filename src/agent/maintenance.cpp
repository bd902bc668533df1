// Maintenance loops and the OS-update policy file read by the OS-update helper.
#include "agent/agent.hpp"

#include "base/fs.hpp"
#include "osupdate/policy.hpp"

namespace ztv::agent {

using namespace std::chrono_literals;

void Agent::writeOSPolicyFile() {
  // Replaced like the other state files: a power cut mid-write must not leave the helper an
  // empty file. Write errors are ignored; the helper keeps the previous decision.
  (void)fs::writeAtomic(fs::join(config.StateDir, "os-update.policy"),
                        osupdate::policyFileText(store->Settings().OSUpdates), 0644);
}

// The OS-update helper runner is not part of this build, so the OS loops keep their rhythm but
// have nothing to run yet.
void Agent::osStatusLoop(const Context& ctx) {
  if (!sleep(ctx, 180s)) return;
  while (sleep(ctx, 6h)) {
  }
}

void Agent::osPolicyLoop(const Context& ctx) {
  if (!sleep(ctx, 300s)) return;
  while (sleep(ctx, 60s)) {
  }
}

void Agent::updateLoop(const Context& ctx) {
  if (!sleep(ctx, 120s)) return;
  do {
    log.warn("update check", {{"err", Error("update downloads are not available in this build")}});
  } while (sleep(ctx, config.UpdateInterval > Duration(0) ? config.UpdateInterval : Duration(6h)));
}

}  // namespace ztv::agent
