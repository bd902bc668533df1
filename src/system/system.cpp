// System actions: each one privileged command, its output kept only for the failure log.
#include "system/system.hpp"

#include "base/process_helper.hpp"

namespace ztv::system {

System::System(bool dev, std::string kioskUnit, std::string displayPowerCmd, Logger log, Duration limit)
    : dev_(dev), kioskUnit_(std::move(kioskUnit)), displayPowerCmd_(std::move(displayPowerCmd)), log_(std::move(log)),
      limit_(limit) {}

Done System::run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  return runAction(ctx, log_, dev_, limit_, name, args);
}

Done System::RestartKiosk(const Context& ctx) { return run(ctx, "sudo", {"-n", "/bin/systemctl", "restart", kioskUnit_}); }
Done System::Reboot(const Context& ctx) { return run(ctx, "sudo", {"-n", "/bin/systemctl", "reboot"}); }
Done System::RestartAgent(const Context& ctx) {
  return run(ctx, "sudo", {"-n", "/bin/systemctl", "restart", "--no-block", "ztv-agent.service"});
}
Done System::DisplayPower(const Context& ctx, bool on) { return run(ctx, "sudo", {"-n", displayPowerCmd_, on ? "on" : "off"}); }
Done System::InstallAgent(const Context& ctx, const std::string& path, const std::string& sha256,
                          const std::string& signature) {
  return run(ctx, "sudo", {"-n", "/usr/local/bin/zentrova-install-agent", "install", path, sha256, signature});
}
Done System::RollbackAgent(const Context& ctx) {
  return run(ctx, "sudo", {"-n", "/usr/local/bin/zentrova-install-agent", "rollback"});
}
Done System::CommitAgent(const Context& ctx) {
  return run(ctx, "sudo", {"-n", "/usr/local/bin/zentrova-install-agent", "commit"});
}

}  // namespace ztv::system
