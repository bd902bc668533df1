#include "base/zone.hpp"

#include <gtest/gtest.h>

#include <date/date.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace ztv {

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min) {
  return date::sys_days(date::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(min);
}

namespace {

TEST(Zone, ReadsWallClockInNamedZonesAcrossDaylightSaving) {
  struct Case {
    std::chrono::system_clock::time_point now;
    const char* zone;
    int weekday, minute;
  } cases[] = {
      {utc(2026, 1, 5, 23, 30), "UTC", 1, 23 * 60 + 30},               // Monday
      {utc(2026, 1, 5, 23, 30), "Europe/Berlin", 2, 30},                // CET: Tuesday 00:30
      {utc(2026, 7, 6, 22, 30), "Europe/Berlin", 2, 30},                // CEST: Tuesday 00:30
      {utc(2026, 1, 5, 3, 0), "America/New_York", 0, 22 * 60},          // Sunday 22:00
      {utc(2026, 3, 8, 7, 0), "America/New_York", 0, 3 * 60},           // just after the spring change
      {utc(2026, 1, 5, 23, 30), "Not/AZone", 1, 23 * 60 + 30},          // unknown: UTC fallback
      {utc(2026, 1, 5, 12, 0), "Asia/Kolkata", 1, 17 * 60 + 30},
  };
  for (const auto& c : cases) {
    auto got = clockIn(c.now, c.zone, ZoneFallback::UTC);
    EXPECT_EQ(got.weekday, c.weekday) << c.zone;
    EXPECT_EQ(got.minuteOfDay, c.minute) << c.zone;
  }
  EXPECT_TRUE(zoneExists("Europe/Berlin"));
  EXPECT_FALSE(zoneExists("Europe/Berln"));
  EXPECT_FALSE(zoneExists(""));
}

}  // namespace
}  // namespace ztv

namespace ztv {
namespace {

// The local zone is the one the C library (and so the log) uses: an empty or unknown TZ is UTC,
// a POSIX rule is honoured like a zone name.
TEST(Zone, LocalZoneIsTheCLibrarysZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    int minute;  // of 2026-01-05 12:00 UTC
  } cases[] = {
      {"Asia/Kolkata", 17 * 60 + 30}, {":Asia/Kolkata", 17 * 60 + 30}, {"<+0530>-5:30", 17 * 60 + 30},
      {"UTC", 12 * 60},               {"", 12 * 60},                    {"Nowhere/Land", 12 * 60},
      {"America/New_York", 7 * 60},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(clockIn(utc(2026, 1, 5, 12, 0), "", ZoneFallback::Local).minuteOfDay, c.minute) << "TZ=" << c.tz;
    EXPECT_EQ(clockIn(utc(2026, 1, 5, 12, 0), "Not/AZone", ZoneFallback::Local).minuteOfDay, c.minute)
        << "TZ=" << c.tz;
    // A named zone wins over TZ; schedules fall back to UTC whatever TZ says.
    EXPECT_EQ(clockIn(utc(2026, 1, 5, 12, 0), "Europe/Berlin", ZoneFallback::Local).minuteOfDay, 13 * 60);
    EXPECT_EQ(clockIn(utc(2026, 1, 5, 12, 0), "", ZoneFallback::UTC).minuteOfDay, 12 * 60);
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace ztv
