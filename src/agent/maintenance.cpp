// Maintenance loops and the OS-update policy file read by the OS-update helper.
#include "agent/agent.hpp"

#include "base/fs.hpp"

namespace ztv::agent {

using namespace std::chrono_literals;

void Agent::writeOSPolicyFile() {
  state::Settings s = store->Settings();
  std::string mode = s.OSUpdates && !s.OSUpdates->Mode.empty() ? s.OSUpdates->Mode : "auto";
  // The helper reads this file line by line as root: a control character from the control plane
  // must not be able to add lines of its own.
  std::erase_if(mode, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  (void)fs::writeFile(fs::join(config.StateDir, "os-update.policy"), "mode=" + mode + "\n", 0644);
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
