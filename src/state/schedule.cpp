// Daily windows of schedules and screen hours, read on whole minutes of the local wall clock.
#include "state/schedule.hpp"

#include <algorithm>
#include <cstdint>

#include "base/zone.hpp"

namespace ztv::state {

namespace {

// The digit value of one byte, wrapping like unsigned byte arithmetic: anything below '0'
// becomes 208 or more and so fails the range checks of clock.
int digit(char c) { return static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) - '0'); }

}  // namespace

int clock(std::string_view text, int fallback) {
  if (text.size() != 5 || text[2] != ':') return fallback;
  int hours = 10 * digit(text[0]) + digit(text[1]);
  int minutes = 10 * digit(text[3]) + digit(text[4]);
  if (hours > 23 || minutes > 59) return fallback;
  return hours * 60 + minutes;
}

bool scheduleLive(std::chrono::system_clock::time_point now, const Schedule& s) {
  LocalClock local = clockIn(now, s.Timezone, ZoneFallback::UTC);
  // The hours after midnight of a window that runs past midnight count for the day they fall on.
  if (!s.Days.empty() && std::find(s.Days.begin(), s.Days.end(), local.weekday) == s.Days.end()) return false;
  int start = clock(s.StartTime, 0);
  int end = clock(s.EndTime, 1439);
  int m = local.minuteOfDay;
  if (start <= end) return start <= m && m <= end;
  return m >= start || m <= end;
}

bool hasScreenHours(const Settings& s) { return !s.ScreenOn.empty() && !s.ScreenOff.empty(); }

bool screenHoursOn(std::chrono::system_clock::time_point now, const Settings& s) {
  if (!hasScreenHours(s)) return true;
  int on = clock(s.ScreenOn, 0);
  int off = clock(s.ScreenOff, 1439);
  int m = clockIn(now, s.Timezone, ZoneFallback::Local).minuteOfDay;
  // The off time is exclusive, so equal times mean off all day.
  if (on <= off) return on <= m && m < off;
  return m >= on || m < off;
}

}  // namespace ztv::state
