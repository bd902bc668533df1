// Whole-system actions (kiosk restart, reboot, agent restart, display power, agent install) run
// through sudo. Development mode only logs what it would run.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"

namespace ztv::system {

class System {
 public:
  System(bool dev, std::string kioskUnit, std::string displayPowerCmd, Logger log);

  Status RestartKiosk(const Context& ctx);
  Status Reboot(const Context& ctx);
  Status RestartAgent(const Context& ctx);
  Status DisplayPower(const Context& ctx, bool on);
  Status InstallAgent(const Context& ctx, const std::string& path, const std::string& sha256);
  Status RollbackAgent(const Context& ctx);
  Status CommitAgent(const Context& ctx);

 private:
  Status run(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

  bool dev_;
  std::string kioskUnit_;
  std::string displayPowerCmd_;
  Logger log_;
};

}  // namespace ztv::system
