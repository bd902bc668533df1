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

  Done RestartKiosk(const Context& ctx);
  Done Reboot(const Context& ctx);
  Done RestartAgent(const Context& ctx);
  Done DisplayPower(const Context& ctx, bool on);
  Done InstallAgent(const Context& ctx, const std::string& path, const std::string& sha256);
  Done RollbackAgent(const Context& ctx);
  Done CommitAgent(const Context& ctx);

 private:
  Done run(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

  bool dev_;
  std::string kioskUnit_;
  std::string displayPowerCmd_;
  Logger log_;
};

}  // namespace ztv::system
