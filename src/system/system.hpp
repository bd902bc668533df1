// Whole-system actions (kiosk restart, reboot, agent restart, display power, agent install) run
// through the privileged call, each under its row's limit. The development stand-in of the calls
// only logs what it would run.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/process_helper.hpp"
#include "helper/table.hpp"

namespace ztv::system {

class System {
 public:
  System(std::shared_ptr<const Helpers> helpers, std::string kioskUnit, std::string displayPowerCmd);

  Done RestartKiosk(const Context& ctx);
  // When the kiosk unit last became active, by the service manager's wall clock: the browser's
  // start, also one from before the agent's own. Read without rights.
  Result<std::chrono::system_clock::time_point> KioskStartedAt(const Context& ctx) const;
  Done Reboot(const Context& ctx);
  Done RestartAgent(const Context& ctx);
  Done DisplayPower(const Context& ctx, bool on);
  // signature: standard base64 of the executable's Ed25519 signature, checked again by the helper.
  Done InstallAgent(const Context& ctx, const std::string& path, const std::string& sha256,
                    const std::string& signature);
  Done RollbackAgent(const Context& ctx);
  Done CommitAgent(const Context& ctx);

 private:
  Done run(const Context& ctx, const HelperVerb& row, std::vector<std::string> args = {},
           std::string_view program = {});

  std::shared_ptr<const Helpers> helpers_;
  std::string kioskUnit_;
  std::string displayPowerCmd_;
};

}  // namespace ztv::system
