// The OS-update manager, through the OS-update helper. This build offers its availability and an
// empty cached status only; the helper runner comes later.
#pragma once

#include <memory>

#include "base/log.hpp"
#include "probe/probe.hpp"

namespace ztv::osupdate {

class Manager {
 public:
  Manager(bool dev, Logger log);
  bool Capable();

 private:
  bool dev_;
  std::shared_ptr<probe::Probe> probe_;
};

}  // namespace ztv::osupdate
