#include "base/zone.hpp"

#include <gtest/gtest.h>

#include <date/date.h>

#include <cstdlib>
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

TEST(Zone, LocalZoneFollowsTZ) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  auto got = clockIn(utc(2026, 1, 5, 12, 0), "", ZoneFallback::Local);
  EXPECT_EQ(got.minuteOfDay, 17 * 60 + 30);
  auto unknown = clockIn(utc(2026, 1, 5, 12, 0), "Nowhere/Land", ZoneFallback::Local);
  EXPECT_EQ(unknown.minuteOfDay, 17 * 60 + 30);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
}

}  // namespace
}  // namespace ztv
