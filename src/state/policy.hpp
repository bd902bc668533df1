// The operator's OS-update policy: install mode, daily maintenance window and reboot choice.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"

namespace ztv::state {

struct Policy {
  std::string Mode;         // "auto" installs inside the window; anything else never
  std::string WindowStart;  // "HH:MM" in the display's zone
  std::string WindowEnd;
  std::string Reboot;       // "never", or anything else

  // Whether the window is open at now, read in the IANA zone named (empty: the local zone).
  bool InWindow(std::chrono::system_clock::time_point now, std::string_view zone = {}) const;
  bool operator==(const Policy&) const = default;
};

// Minutes after midnight of an "H:M" text (one or two digits each), else fallback. Laxer than the
// schedules' strict "HH:MM" clock: the window has always been read this way.
int windowClock(std::string_view text, int fallback);

// The text of the file os-update.policy that the root helper reads: "mode=", the mode and a line
// feed. The mode is the policy's, or "auto" when there is no policy or its mode is empty. Every
// byte other than letters, digits, "-", ".", "_" and "~" is percent-escaped (%XX), so the file
// stays one line that is safe to read, split or source, and the helper sees "auto" only for a
// mode that is exactly "auto", as the agent's own maintenance tick does ("au\nto" or " auto"
// reach both as something else).
std::string policyFileText(const std::optional<Policy>& p);

Done decode(const json::Node& n, Policy& p);
void encode(json::Writer& w, const Policy& p);

}  // namespace ztv::state
