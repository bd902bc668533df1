// When the kiosk browser is refreshed (restarted) on the agent's own decision: once it has run
// for a day, at a moment nobody sees it, never during a remote command and never twice in a day.
// A pure decision on the clocks it is given, so a table of moments tests it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.hpp"

namespace ztv::agent {

// A browser younger than this is left alone: Chromium's slow growth takes days, not hours.
inline constexpr Duration kBrowserRefreshAge = std::chrono::hours(24);
// Between two planned refreshes, whatever the windows: an off period that runs past midnight
// must not see one on either side of it.
inline constexpr Duration kBrowserRefreshSpacing = std::chrono::hours(20);
// The quiet window starts at the configured time and lasts this long, so a tick that comes
// late, or an agent busy at that minute, still finds it open.
inline constexpr Duration kQuietWindow = std::chrono::hours(1);

struct RefreshFacts {
  std::chrono::system_clock::time_point now;  // the wall clock: where the day stands
  SteadyTime monotonic;                       // the monotonic clock: ages and spacing
  std::string zone;                           // the screen's zone; "" the device's
  bool screenHours = false;                   // the screen has screen hours (both ends set)
  bool screenOff = false;                     // they have it off now, and it was switched off
  int quietAt = 4 * 60;                       // minute of the day of the quiet time; negative: never
  bool commandRunning = false;                // a remote command runs now
  SteadyTime browserSince;                    // the later of the agent's start and the browser's
                                              // last restart on its own
  // When the kiosk last started by the service manager's wall clock, when it is known: it also
  // sees a browser that started before the agent did (an agent updated or restarted since).
  std::optional<std::chrono::system_clock::time_point> browserStarted;
  std::optional<SteadyTime> lastRefresh;      // the last planned refresh, if any since start
};

enum class RefreshWhy { None, ScreenOff, QuietTime };

// How long the browser has run: the longer of its age since browserSince on the monotonic clock
// and its age since browserStarted on the wall clock. A wall clock set forward by the network at
// boot can only make it look older, which costs at most one early refresh, in the dark.
Duration browserAge(const RefreshFacts& facts);
// Whether now is a moment for a refresh, and why, whatever the browser's age.
RefreshWhy refreshMoment(const RefreshFacts& facts);
// Whether to refresh the browser now, and why: such a moment, and a browser of kBrowserRefreshAge.
RefreshWhy refreshDue(const RefreshFacts& facts);
// "screen hours off", "quiet time", "" for None: the reason as the log gives it.
const char* refreshReason(RefreshWhy why);

}  // namespace ztv::agent
