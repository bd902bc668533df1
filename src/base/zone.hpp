// Wall-clock reading of an instant in an IANA time zone, for schedules, screen hours and
// maintenance windows.
#pragma once

#include <chrono>
#include <string_view>

namespace ztv {

enum class ZoneFallback { UTC, Local };

struct LocalClock {
  int weekday = 0;      // 0 = Sunday .. 6 = Saturday
  int minuteOfDay = 0;  // hours * 60 + minutes; seconds do not count
};

// Reads now in the zone named (IANA name). An empty or unknown name uses the fallback zone. The
// device's local zone is the C library's, the log's zone: TZ, an empty or unknown TZ meaning
// UTC, else /etc/localtime. The C library reads TZ once; tests that change it call tzset().
LocalClock clockIn(std::chrono::system_clock::time_point now, std::string_view zone, ZoneFallback fallback);

// Whether the name is a zone of the tz database.
bool zoneExists(std::string_view zone);

}  // namespace ztv
