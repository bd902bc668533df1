// SSH access manager.
#include "sshaccess/sshaccess.hpp"

namespace ztv::sshaccess {

using namespace std::chrono_literals;

Manager::Manager(bool dev, Logger log)
    : dev_(dev),
      probe_(std::make_shared<probe::Probe>(
          "ssh helper", "/usr/local/bin/zentrova-ssh", 30s, 60s,
          [](const Context&) -> Done { return fail("ssh helper runner is not available in this build"); }, log)) {}

bool Manager::Capable() { return dev_ || probe_->Value(); }

}  // namespace ztv::sshaccess
