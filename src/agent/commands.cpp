// Remote commands: each runs in a task of its own, within a small limit of concurrent commands,
// and is answered through the session that was live when it arrived.
#include "agent/agent.hpp"

#include <map>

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

std::shared_ptr<cloud::Session> Agent::currentSession() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void Agent::OnCommand(const cloud::Command& command) {
  auto session = currentSession();
  auto self = shared_from_this();
  auto started = commandTasks.spawn([self, command, session] { self->handleCommand(command, session); });
  if (started) return;
  // Refused, not dropped: the control plane learns at once that this command did not run.
  Error err = Error::wrap("command not started", started.error());
  log.warn("command", {{"type", command.Type}, {"id", command.ID}, {"err", err}});
  if (session) (void)session->CommandResult(command.ID, "failed", object({{"error", err.text()}}));
}

void Agent::handleCommand(const cloud::Command& command, const std::shared_ptr<cloud::Session>& session) {
  auto ctx = stop.withTimeout(timing.commandLimit);
  log.info("command", {{"type", command.Type}, {"id", command.ID}});
  auto answer = [&](const char* status, const json::Raw& result) {
    if (session) (void)session->CommandResult(command.ID, status, result);
  };
  if (command.Type == "reboot") {
    answer("completed", object({{"message", "device rebooting"}}));
    if (sleep(ctx, 500ms)) (void)system->Reboot(ctx);
  } else if (command.Type == "restart_player") {
    answer("completed", object({{"message", "player restarting"}}));
    (void)system->RestartKiosk(ctx);
  } else if (command.Type == "identify") {
    std::string name;
    if (auto n = json::parse(command.Args.text)) (void)json::Fields(*n)("name", name).status();
    if (name.empty()) name = displayName();
    local->Set([&](local::View& v) { v.Identify = name; });
    answer("completed", object({{"message", "showing name for 10s"}}));
    ctx.cancel();
    // The overlay's timer outlives the command; it stays in the command's task so that it counts
    // against the same limit.
    if (sleep(stop, timing.identifyFor)) local->Set([](local::View& v) { v.Identify.clear(); });
    return;
  } else if (command.Type == "refresh" || command.Type == "screenshot" || command.Type == "diagnostics" ||
             command.Type == "update_agent" || command.Type.starts_with("os.") ||
             command.Type.starts_with("wifi.") || command.Type.starts_with("ssh.")) {
    answer("failed", object({{"error", command.Type + " is not available in this build"}}));
  } else {
    answer("failed", object({{"error", "unknown command " + command.Type}}));
  }
  ctx.cancel();
}

}  // namespace ztv::agent
