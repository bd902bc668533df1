// The SSH access manager, through the SSH helper. This build offers its availability only.
#pragma once

#include <memory>

#include "base/log.hpp"
#include "probe/probe.hpp"

namespace ztv::sshaccess {

class Manager {
 public:
  Manager(bool dev, Logger log);
  bool Capable();

 private:
  bool dev_;
  std::shared_ptr<probe::Probe> probe_;
};

}  // namespace ztv::sshaccess
