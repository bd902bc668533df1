// OS-update manager.
#include "osupdate/manager.hpp"

namespace ztv::osupdate {

using namespace std::chrono_literals;

Manager::Manager(bool dev, Logger log)
    : dev_(dev),
      probe_(std::make_shared<probe::Probe>(
          "os-update helper", "/usr/local/bin/zentrova-os-update", 120s, 120s,
          [](const Context&) -> Done { return fail("os-update helper runner is not available in this build"); },
          log)) {}

bool Manager::Capable() { return dev_ || probe_->Value(); }

}  // namespace ztv::osupdate
