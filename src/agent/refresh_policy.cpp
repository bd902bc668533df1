// The planned browser refresh decision.
#include "agent/refresh_policy.hpp"

#include <algorithm>

#include "base/zone.hpp"

namespace ztv::agent {

namespace {

constexpr int kMinutesPerDay = 24 * 60;

// Inside [quietAt, quietAt + kQuietWindow) on the screen's clock, across midnight too.
bool inQuietWindow(const RefreshFacts& f) {
  int minute = clockIn(f.now, f.zone, ZoneFallback::Local).minuteOfDay;
  auto length = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(kQuietWindow).count());
  int since = ((minute - f.quietAt) % kMinutesPerDay + kMinutesPerDay) % kMinutesPerDay;
  return since < length;
}

}  // namespace

Duration browserAge(const RefreshFacts& f) {
  Duration age = f.monotonic - f.browserSince;
  if (f.browserStarted) age = std::max(age, std::chrono::duration_cast<Duration>(f.now - *f.browserStarted));
  return age;
}

RefreshWhy refreshDue(const RefreshFacts& f) {
  return browserAge(f) < kBrowserRefreshAge ? RefreshWhy::None : refreshMoment(f);
}

RefreshWhy refreshMoment(const RefreshFacts& f) {
  if (f.quietAt < 0 || f.commandRunning) return RefreshWhy::None;
  if (f.lastRefresh && f.monotonic - *f.lastRefresh < kBrowserRefreshSpacing) return RefreshWhy::None;
  // A screen with screen hours is dark every day: only then is the browser restarted, never at
  // a quiet time in which it shows content.
  if (f.screenHours) return f.screenOff ? RefreshWhy::ScreenOff : RefreshWhy::None;
  return inQuietWindow(f) ? RefreshWhy::QuietTime : RefreshWhy::None;
}

const char* refreshReason(RefreshWhy why) {
  switch (why) {
    case RefreshWhy::ScreenOff:
      return "screen hours off";
    case RefreshWhy::QuietTime:
      return "quiet time";
    case RefreshWhy::None:
      break;
  }
  return "";
}

}  // namespace ztv::agent
