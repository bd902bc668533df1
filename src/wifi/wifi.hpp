// The Wi-Fi manager: networks and the regulatory country through the Wi-Fi helper. This build
// offers the country setting; the helper runner comes later.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/log.hpp"
#include "probe/probe.hpp"

namespace ztv::wifi {

class Manager {
 public:
  Manager(bool dev, Logger log);
  // Sets the regulatory country: trimmed and upper-cased, exactly two letters.
  Done SetCountry(const Context& ctx, const std::string& country);
  bool Capable();

 private:
  bool dev_;
  Logger log_;
  std::shared_ptr<probe::Probe> probe_;
};

}  // namespace ztv::wifi
