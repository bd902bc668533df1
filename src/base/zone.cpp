// Zone lookups on the date/tz library with the OS tz database. The library throws for unknown
// names; that never leaves this file.
#include "base/zone.hpp"

#include <date/tz.h>

#include <ctime>
#include <optional>
#include <string>

namespace ztv {

namespace {

const date::time_zone* find(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The device's local zone, read by the C library exactly as the log's time stamps are: TZ when it
// is set (an empty or unknown TZ is UTC there), else /etc/localtime. Reading it any other way
// would let the screen hours and the log disagree about the same instant.
std::optional<LocalClock> localClock(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(date::floor<std::chrono::seconds>(now));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return LocalClock{tm.tm_wday, tm.tm_hour * 60 + tm.tm_min};
}

}  // namespace

bool zoneExists(std::string_view zone) { return find(zone) != nullptr; }

LocalClock clockIn(std::chrono::system_clock::time_point now, std::string_view zone, ZoneFallback fallback) {
  const date::time_zone* z = find(zone);
  if (!z && fallback == ZoneFallback::Local) {
    if (auto local = localClock(now)) return *local;
  }
  auto secs = date::floor<std::chrono::seconds>(now);
  date::local_seconds lt;
  try {
    lt = z ? z->to_local(secs) : date::local_seconds(secs.time_since_epoch());
  } catch (const std::exception&) {
    lt = date::local_seconds(secs.time_since_epoch());
  }
  auto day = date::floor<date::days>(lt);
  auto tod = lt - day;
  LocalClock c;
  c.weekday = static_cast<int>(date::weekday(day).c_encoding());
  c.minuteOfDay = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(tod).count());
  return c;
}

}  // namespace ztv
