// System actions: each one row of the helper table, its output kept only for the failure log.
#include "system/system.hpp"

namespace ztv::system {

System::System(std::shared_ptr<const Helpers> helpers, std::string kioskUnit, std::string displayPowerCmd)
    : helpers_(std::move(helpers)), kioskUnit_(std::move(kioskUnit)), displayPowerCmd_(std::move(displayPowerCmd)) {}

Done System::run(const Context& ctx, const HelperVerb& row, std::vector<std::string> args, std::string_view program) {
  return helpers_->action(ctx, HelperCall::of(row, std::move(args), std::nullopt, program));
}

Done System::RestartKiosk(const Context& ctx) { return run(ctx, helper::kRestartUnit, {kioskUnit_}); }
Done System::Reboot(const Context& ctx) { return run(ctx, helper::kReboot); }
Done System::RestartAgent(const Context& ctx) {
  return run(ctx, helper::kRestartUnit, {"--no-block", "ztv-agent.service"});
}
Done System::DisplayPower(const Context& ctx, bool on) {
  return run(ctx, helper::kDisplayPower, {on ? "on" : "off"}, displayPowerCmd_);
}
Done System::InstallAgent(const Context& ctx, const std::string& path, const std::string& sha256,
                          const std::string& signature) {
  return run(ctx, helper::kInstall, {path, sha256, signature});
}
Done System::RollbackAgent(const Context& ctx) { return run(ctx, helper::kRollback); }
Done System::CommitAgent(const Context& ctx) { return run(ctx, helper::kCommit); }

}  // namespace ztv::system
