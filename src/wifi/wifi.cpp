// Wi-Fi manager.
#include "wifi/wifi.hpp"

#include "base/strings.hpp"

namespace ztv::wifi {

using namespace std::chrono_literals;

namespace {
Done helperMissing(const Context&) { return fail("wifi helper runner is not available in this build"); }
}  // namespace

Manager::Manager(bool dev, Logger log)
    : dev_(dev), log_(log),
      probe_(std::make_shared<probe::Probe>("wifi helper", "/usr/local/bin/zentrova-wifi", 30s, 60s, helperMissing, log)) {}

bool Manager::Capable() { return dev_ || probe_->Value(); }

Done Manager::SetCountry(const Context& ctx, const std::string& country) {
  std::string code = toUpper(trimSpace(country));
  if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z') {
    return fail("invalid country code \"" + std::string(country) + "\"");
  }
  if (dev_) {
    log_.info("dev: would run", {{"cmd", "sudo -n /usr/local/bin/zentrova-wifi country " + code}});
    return {};
  }
  return helperMissing(ctx);
}

}  // namespace ztv::wifi
