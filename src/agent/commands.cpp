// Remote commands: each runs in a task of its own and is answered through the session that was
// live when it started.
#include "agent/agent.hpp"

namespace ztv::agent {

using namespace std::chrono_literals;

namespace {

json::Raw object(std::initializer_list<std::pair<const char*, std::string>> members) {
  // Members in ascending name order, as every command result is written.
  std::map<std::string, std::string> sorted(members.begin(), members.end());
  json::Writer w;
  w.beginObject();
  for (const auto& [k, v] : sorted) w.key(k).str(v);
  w.endObject();
  return {w.take()};
}

}  // namespace

void Agent::OnCommand(const cloud::Command& cmd) {
  tasks.spawn([this, cmd] { handleCommand(cmd); });
}

void Agent::handleCommand(const cloud::Command& cmd) {
  auto ctx = Context::background().withTimeout(120s);
  std::shared_ptr<cloud::Session> s;
  {
    std::lock_guard lk(mu);
    s = session;
  }
  log.info("command", {{"type", cmd.Type}, {"id", cmd.ID}});
  auto answer = [&](const char* status, const json::Raw& result) {
    if (s) (void)s->CommandResult(cmd.ID, status, result);
  };
  if (cmd.Type == "reboot") {
    answer("completed", object({{"message", "device rebooting"}}));
    sleep(ctx, 500ms);
    (void)sys->Reboot(ctx);
  } else if (cmd.Type == "restart_player") {
    answer("completed", object({{"message", "player restarting"}}));
    (void)sys->RestartKiosk(ctx);
  } else if (cmd.Type == "identify") {
    std::string name;
    if (auto n = json::parse(cmd.Args.text)) (void)json::Fields(*n)("name", name).status();
    if (name.empty()) name = displayName();
    local->Set([&](local::View& v) { v.Identify = name; });
    answer("completed", object({{"message", "showing name for 10s"}}));
    tasks.spawn([srv = local, stopCtx = stop] {
      if (sleep(stopCtx, 10s)) srv->Set([](local::View& v) { v.Identify.clear(); });
    });
  } else if (cmd.Type == "refresh" || cmd.Type == "screenshot" || cmd.Type == "diagnostics" ||
             cmd.Type == "update_agent" || cmd.Type.starts_with("os.") || cmd.Type.starts_with("wifi.") ||
             cmd.Type.starts_with("ssh.")) {
    answer("failed", object({{"error", cmd.Type + " is not available in this build"}}));
  } else {
    answer("failed", object({{"error", "unknown command " + cmd.Type}}));
  }
  ctx.cancel();
}

std::pair<cloud::Telemetry, cloud::Player> Agent::StatusNow() {
  cloud::Telemetry t;
  t.WifiCapable = wifi->Capable();
  t.SSHCapable = ssh->Capable();
  t.OSUpdateCapable = osu->Capable();
  (void)diagProbe->Value();
  return {t, pl->Status()};
}

}  // namespace ztv::agent
