// System actions. The process runner is not part of this build yet: outside development mode
// every action fails with a clear error instead of pretending to have run.
#include "system/system.hpp"

namespace ztv::system {

System::System(bool dev, std::string kioskUnit, std::string displayPowerCmd, Logger log)
    : dev_(dev), kioskUnit_(std::move(kioskUnit)), displayPowerCmd_(std::move(displayPowerCmd)), log_(std::move(log)) {}

Done System::run(const Context&, const std::string& name, const std::vector<std::string>& args) {
  std::string cmd = name;
  for (const auto& a : args) cmd += " " + a;
  if (dev_) {
    log_.info("dev: would run", {{"cmd", cmd}});
    return {};
  }
  return fail("system actions are not available in this build: " + cmd);
}

Done System::RestartKiosk(const Context& ctx) { return run(ctx, "sudo", {"-n", "/bin/systemctl", "restart", kioskUnit_}); }
Done System::Reboot(const Context& ctx) { return run(ctx, "sudo", {"-n", "/bin/systemctl", "reboot"}); }
Done System::RestartAgent(const Context& ctx) {
  return run(ctx, "sudo", {"-n", "/bin/systemctl", "restart", "--no-block", "ztv-agent.service"});
}
Done System::DisplayPower(const Context& ctx, bool on) { return run(ctx, "sudo", {"-n", displayPowerCmd_, on ? "on" : "off"}); }
Done System::InstallAgent(const Context& ctx, const std::string& path, const std::string& sha256) {
  return run(ctx, "sudo", {"-n", "/usr/local/bin/zentrova-install-agent", "install", path, sha256});
}
Done System::RollbackAgent(const Context& ctx) {
  return run(ctx, "sudo", {"-n", "/usr/local/bin/zentrova-install-agent", "rollback"});
}
Done System::CommitAgent(const Context& ctx) {
  return run(ctx, "sudo", {"-n", "/usr/local/bin/zentrova-install-agent", "commit"});
}

}  // namespace ztv::system
