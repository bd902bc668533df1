// What the diagnostics bundle needs from the agent: its identity, the readiness test of the
// privileged helper and the agent's own sections.
#include <ztv/version.hpp>

#include "agent/agent.hpp"

namespace ztv::agent {

using namespace std::chrono_literals;

namespace {

// Works for a record type that has an encode overload taking the writer; a type without one fails
// to compile here.
template <typename Record>
std::string indented(const Record& r) {
  json::Writer w(2);
  encode(w, r);
  return w.take();
}

}  // namespace

diag::Options Agent::diagOptions() {
  std::map<std::string, std::string> extra;
  extra["capabilities"] = std::string("wifi=") + (wifi->Capable() ? "true" : "false") +
                          " ssh=" + (ssh->Capable() ? "true" : "false") +
                          " os_updates=" + (osUpdates->Capable() ? "true" : "false");
  // A CheckedAt of zero or less leaves the section out, so the bundle doesn't show a status that
  // no check has filled in.
  if (auto cached = osUpdates->Cached(); cached.CheckedAt > 0) extra["os updates (cached status)"] = indented(cached);
  extra["player"] = indented(player->Status());
  // The lambda below captures these two copies instead of this, so a later call reads no member of
  // the Agent.
  auto probe = diagProbe;
  Context parent = stop;
  return diag::Options{.Agent = kVersion,
                       .Model = hardware.Model,
                       .Worker = config.WorkerURL,
                       .StateDir = config.StateDir,
                       .Started = started,
                       .Helper = "/usr/local/bin/zentrova-diag",
                       .HelperReady =
                           [probe, parent] {
                             // Derived from the agent's stop context: the wait ends after 40 s at
                             // the latest, or earlier when the agent stops.
                             auto ctx = parent.withTimeout(40s);
                             bool ready = probe->Wait(ctx, 2s);
                             ctx.cancel();
                             return ready;
                           },
                       .Extra = std::move(extra)};
}

}  // namespace ztv::agent
