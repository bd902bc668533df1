// Zone lookups on the date/tz library with the OS tz database. The library throws for unknown
// names; that never leaves this file.
#include "base/zone.hpp"

#include <date/tz.h>

#include <cstdlib>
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

const date::time_zone* local() {
  // TZ wins over /etc/localtime, as it does for the C library's local time (and so the log's).
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (const date::time_zone* z = find(name)) return z;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

bool zoneExists(std::string_view zone) { return find(zone) != nullptr; }

LocalClock clockIn(std::chrono::system_clock::time_point now, std::string_view zone, ZoneFallback fallback) {
  const date::time_zone* z = find(zone);
  if (!z && fallback == ZoneFallback::Local) z = local();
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
