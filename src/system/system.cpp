// System actions: each one row of the helper table, its output kept only for the failure log.
#include "system/system.hpp"

#include "base/strings.hpp"

namespace ztv::system {

namespace {

using namespace std::chrono_literals;

// The service manager answers anyone about a unit's state; systemctl as the service's PATH finds it.
constexpr HelperVerb kUnitShow{"systemctl", "show", 10s};

// "@1766052000" as --timestamp=unix writes it; empty for a unit that never became active.
Result<std::chrono::system_clock::time_point> unixTimestamp(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return fail("the kiosk has not started");
  // Beyond what the clock holds (the year 2262 in nanoseconds) the conversion would overflow.
  constexpr auto kLatest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  std::optional<std::uint64_t> seconds;
  if (text.front() == '@') seconds = unsignedNumber(text.substr(1));
  if (!seconds || *seconds >= static_cast<std::uint64_t>(kLatest.count())) {
    return fail("unreadable start time: " + std::string(text.substr(0, 40)));
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
}

}  // namespace

System::System(std::shared_ptr<const Helpers> helpers, std::string kioskUnit, std::string displayPowerCmd)
    : helpers_(std::move(helpers)), kioskUnit_(std::move(kioskUnit)), displayPowerCmd_(std::move(displayPowerCmd)) {}

Done System::run(const Context& ctx, const HelperVerb& row, std::vector<std::string> args, std::string_view program) {
  return helpers_->action(ctx, HelperCall::of(row, std::move(args), std::nullopt, program));
}

Done System::RestartKiosk(const Context& ctx) { return run(ctx, helper::kRestartUnit, {kioskUnit_}); }
Result<std::chrono::system_clock::time_point> System::KioskStartedAt(const Context& ctx) const {
  auto out = helpers_->ask(ctx, HelperCall::of(kUnitShow, {"--property=ActiveEnterTimestamp", "--timestamp=unix",
                                                          "--value", kioskUnit_}));
  if (!out) return fail(out.error());
  return unixTimestamp(*out);
}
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
