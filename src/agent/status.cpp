// How the device is doing right now, for the session's hello and heartbeats, and what the
// diagnostics bundle needs from the agent.
#include <ztv/version.hpp>

#include "agent/agent.hpp"
#include "base/json_write.hpp"
#include "helper/table.hpp"
#include "telemetry/telemetry.hpp"

namespace ztv::agent {

using namespace std::chrono_literals;

namespace {

constexpr Duration kStatusLimit = 5s;
constexpr Duration kHelperReadyEvery = 2s;

std::string indented(const auto& record) {
  json::Writer w(2);
  encode(w, record);
  return w.take();
}

}  // namespace

std::pair<wire::Telemetry, wire::Player> Agent::StatusNow() {
  // One limit for all of it: the heartbeat must not wait on a slow tool.
  auto ctx = stop.withTimeout(kStatusLimit);
  wire::Telemetry t = telemetry::Collect(ctx, config.StateDir);
  t.WifiCapable = wifi->Capable();
  t.SSHCapable = ssh->Capable();
  t.OSUpdateCapable = osUpdates->Capable();
  t.SSHEnabled = ssh->Active(ctx);
  (void)diagProbe->Value();  // keeps the diagnostics helper's probe trying
  if (auto os = osUpdates->Cached(); os.CheckedAt > 0) {
    t.OSPending = os.Pending;
    t.OSRebootRequired = os.RebootRequired;
    t.OSKernel = os.Kernel;
    t.OSVersion = os.OS;
    t.ChromiumVersion = os.Chromium;
    t.OSLastApply = os.LastApply;
    t.OSLastResult = os.LastResult;
  }
  wire::Player p = player->Status();
  ctx.cancel();
  return {t, p};
}

diag::Options Agent::diagOptions() {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::map<std::string, std::string> extra;
  extra["capabilities"] = std::string("wifi=") + flag(wifi->Capable()) + " ssh=" + flag(ssh->Capable()) +
                          " os_updates=" + flag(osUpdates->Capable());
  if (auto os = osUpdates->Cached(); os.CheckedAt > 0) extra["os updates (cached status)"] = indented(os);
  extra["player"] = indented(player->Status());
  extra["media cache"] = media->Report();
  // The wait is part of the collection, so it ends with the command's deadline at the latest.
  auto ready = [probe = diagProbe, limit = timing.diagHelperWait](const Context& collection) {
    auto ctx = collection.withTimeout(limit);
    bool usable = probe->Wait(ctx, kHelperReadyEvery);
    ctx.cancel();
    return usable;
  };
  return diag::Options{.Agent = kVersion, .Model = hardware.Model, .Worker = config.WorkerURL, .StateDir = config.StateDir,
                       .Started = started, .Helper = std::string(helper::kDiag), .HelperReady = ready,
                       .Extra = std::move(extra), .HelperCalls = helpers};
}

}  // namespace ztv::agent
