// Clock texts, schedule windows and screen hours across midnight, weekdays, zones and
// daylight-saving changes.
#include "state/schedule.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <vector>

#include "testing/times.hpp"

namespace ztv::state {
namespace {

using testing::at;

// Table tests for reading clock texts, for whether a schedule's window covers an instant, and for
// whether screen hours have the screen on. The schedule and screen rows each give a UTC instant,
// two clock texts and a zone name; the test body builds a fresh record from the row, calls the
// function and prints the row's note on a mismatch. Answers depend on whole minutes of the local
// wall clock, so many rows come as neighbouring instants on either side of a switch. The last test
// takes its expected value from the C library instead of a table.
TEST(Clock, ReadsOnlyStrictTwoDigitTimes) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"00:00", 0},   {"07:30", 450}, {"23:59", 1439}, {"12:00", 720},
      {"24:00", -1},  {"23:60", -1},  {"7:30", -1},    {"07:30:00", -1},
      {"07-30", -1},  {"", -1},       {" 7:30", -1},   {"0/:00", -1},  // bytes below '0' wrap high
      {"ab:cd", -1},  {"-1:00", -1},
      {"1;:00", 1260},  // only the byte values count: ';' is '0' + 11, so 10 + 11 = 21 hours
  };
  // -1 is no minute of the day, so it tells a refused text from a valid "00:00". "07:30" gives 7 *
  // 60 + 30 = 450; in "0/:00" the slash is one below '0' and wraps to 255, far above the limit of
  // 23 hours.
  for (const auto& c : cases) EXPECT_EQ(clock(c.text, -1), c.want) << '"' << c.text << '"';
  // 99 hours fail the range check, so the fallback comes back; 1439 is the one scheduleLive passes
  // for an end time.
  EXPECT_EQ(clock("99:99", 1439), 1439);
}

// One row for scheduleLive. The members from days to zone fill the schedule, and note only labels
// a failure.
struct LiveCase {
  const char* note;
  const char* now;
  // Compared with the weekday in the row's zone, not the UTC one; empty means no limit by day.
  std::vector<std::int64_t> days;
  // An empty or malformed start counts as 00:00, and an empty or malformed end as 23:59.
  const char* start;
  const char* end;
  // Empty and unknown names are both read as UTC.
  const char* zone;
  bool want;
};

// 2026-01-05 is a Monday. New York springs forward on 2026-03-08 at 07:00Z and falls back on
// 2026-11-01 at 06:00Z; Berlin springs forward on 2026-03-29 at 01:00Z; Sydney falls back on
// 2026-04-04 at 16:00Z.
const LiveCase kLiveCases[] = {
    {"window past midnight, Monday early", "2026-01-05T00:00:00Z", {1}, "22:00", "06:00", "", true},
    {"end minute inclusive", "2026-01-05T06:00:59Z", {1}, "22:00", "06:00", "", true},
    {"after end minute", "2026-01-05T06:01:00Z", {1}, "22:00", "06:00", "", false},
    {"before start", "2026-01-05T21:59:59Z", {1}, "22:00", "06:00", "", false},
    {"Monday late", "2026-01-05T23:59:59Z", {1}, "22:00", "06:00", "", true},
    {"Tuesday morning belongs to Tuesday", "2026-01-06T00:30:00Z", {1}, "22:00", "06:00", "", false},
    {"Sunday late is not Monday", "2026-01-04T23:00:00Z", {1}, "22:00", "06:00", "", false},

    {"Kolkata Monday 00:00 is Sunday UTC", "2026-01-04T18:30:00Z", {1}, "22:00", "06:00", "Asia/Kolkata", true},
    {"Kolkata Sunday 23:59", "2026-01-04T18:29:00Z", {1}, "22:00", "06:00", "Asia/Kolkata", false},
    {"Kolkata Monday 06:00", "2026-01-05T00:30:00Z", {1}, "22:00", "06:00", "Asia/Kolkata", true},
    {"Kolkata Monday 06:01", "2026-01-05T00:31:00Z", {1}, "22:00", "06:00", "Asia/Kolkata", false},
    {"Kolkata Monday 22:00", "2026-01-05T16:30:00Z", {1}, "22:00", "06:00", "Asia/Kolkata", true},
    {"Kolkata Tuesday 00:00", "2026-01-05T18:30:00Z", {1}, "22:00", "06:00", "Asia/Kolkata", false},

    {"New York 09:00 EST", "2026-01-05T14:00:00Z", {1, 2, 3, 4, 5}, "09:00", "17:00", "America/New_York", true},
    {"New York 08:59 EST", "2026-01-05T13:59:00Z", {1, 2, 3, 4, 5}, "09:00", "17:00", "America/New_York", false},
    {"New York 17:00:59 EST", "2026-01-05T22:00:59Z", {1, 2, 3, 4, 5}, "09:00", "17:00", "America/New_York", true},
    {"New York 17:01 EST", "2026-01-05T22:01:00Z", {1, 2, 3, 4, 5}, "09:00", "17:00", "America/New_York", false},
    {"New York 09:00 EDT", "2026-07-06T13:00:00Z", {1, 2, 3, 4, 5}, "09:00", "17:00", "America/New_York", true},
    {"New York 08:59 EDT", "2026-07-06T12:59:00Z", {1, 2, 3, 4, 5}, "09:00", "17:00", "America/New_York", false},
    {"New York Friday evening is Saturday UTC", "2026-01-10T01:00:00Z", {5}, "18:00", "23:00", "America/New_York",
     true},
    {"New York weekend", "2026-01-10T15:00:00Z", {1, 2, 3, 4, 5}, "09:00", "17:00", "America/New_York", false},
    {"spring gap: 01:59 EST", "2026-03-08T06:59:00Z", {}, "02:00", "02:59", "America/New_York", false},
    {"spring gap: 03:00 EDT", "2026-03-08T07:00:00Z", {}, "02:00", "02:59", "America/New_York", false},
    {"spring: 03:00 EDT", "2026-03-08T07:00:00Z", {}, "03:00", "03:59", "America/New_York", true},
    {"autumn fold: first 01:30", "2026-11-01T05:30:00Z", {0}, "01:00", "01:59", "America/New_York", true},
    {"autumn fold: second 01:30", "2026-11-01T06:30:00Z", {0}, "01:00", "01:59", "America/New_York", true},
    {"autumn: 02:00 EST", "2026-11-01T07:00:00Z", {0}, "01:00", "01:59", "America/New_York", false},

    {"Berlin 07:00 CET", "2026-03-28T06:00:00Z", {}, "07:00", "08:00", "Europe/Berlin", true},
    {"Berlin 06:59 CEST", "2026-03-29T04:59:00Z", {}, "07:00", "08:00", "Europe/Berlin", false},
    {"Berlin 07:00 CEST", "2026-03-29T05:00:00Z", {}, "07:00", "08:00", "Europe/Berlin", true},
    {"Berlin 08:00 CEST", "2026-03-29T06:00:00Z", {}, "07:00", "08:00", "Europe/Berlin", true},
    {"Sydney Monday UTC is Tuesday", "2026-01-05T14:00:00Z", {2}, "00:30", "01:30", "Australia/Sydney", true},
    {"Sydney fold: 02:30 AEDT", "2026-04-04T15:30:00Z", {0}, "02:00", "02:59", "Australia/Sydney", true},
    {"Sydney fold: 02:30 AEST", "2026-04-04T16:30:00Z", {0}, "02:00", "02:59", "Australia/Sydney", true},

    {"misspelt zone reads UTC", "2026-01-05T09:30:00Z", {}, "09:00", "10:00", "Europe/Berln", true},
    {"misspelt zone is not Berlin", "2026-01-05T08:30:00Z", {}, "09:00", "10:00", "Europe/Berln", false},
    {"path as zone reads UTC", "2026-01-05T09:30:00Z", {}, "09:00", "10:00", "../../../etc/localtime", true},

    {"weekend days: Saturday", "2026-01-10T12:00:00Z", {0, 6}, "", "", "", true},
    {"weekend days: Sunday", "2026-01-11T12:00:00Z", {0, 6}, "", "", "", true},
    {"weekend days: Monday", "2026-01-05T12:00:00Z", {0, 6}, "", "", "", false},
    {"days out of range never match", "2026-01-11T12:00:00Z", {7, -1, 8}, "", "", "", false},
    {"one day in range among bad ones", "2026-01-05T12:00:00Z", {7, 1}, "", "", "", true},
    {"empty days and times: always", "2026-01-07T03:17:00Z", {}, "", "", "", true},

    {"start 24:00 counts as 00:00", "2026-01-05T00:15:00Z", {}, "24:00", "00:30", "", true},
    {"start 24:00 is not 24:00", "2026-01-05T23:30:00Z", {}, "24:00", "00:30", "", false},
    {"four-character start counts as 00:00", "2026-01-05T00:30:00Z", {}, "7:30", "01:00", "", true},
    {"end 24:00 counts as 23:59", "2026-01-05T23:59:30Z", {}, "23:00", "24:00", "", true},
    {"equal times: that minute", "2026-01-05T12:00:59Z", {}, "12:00", "12:00", "", true},
    {"equal times: minute before", "2026-01-05T11:59:59Z", {}, "12:00", "12:00", "", false},
    {"equal times: minute after", "2026-01-05T12:01:00Z", {}, "12:00", "12:00", "", false},
};

// In the first row 22:00 is minute 1320 and 06:00 is 360, so the start lies after the end and the
// window wraps; minute 0 on Monday passes because it is not above 360. On Tuesday at 00:30 the
// minute would fit too, but the weekday is 2 and the day check refuses first. A night window
// limited to Monday therefore covers the first and last hours of Monday, not the night from Monday
// to Tuesday.
TEST(ScheduleLive, Table) {
  for (const auto& c : kLiveCases) {
    Schedule s;
    s.Days = c.days;
    s.StartTime = c.start;
    // The end minute counts in full: 06:00:59 is still minute 360 and live, 06:01:00 is not. Equal
    // times leave one live minute.
    s.EndTime = c.end;
    // Kolkata is 5:30 ahead of UTC, so 18:30Z on Sunday is already Monday 00:00 there and passes a
    // Monday-only schedule.
    s.Timezone = c.zone;
    // The daylight-saving rows follow from the wall clock alone. In New York on 2026-03-08, 06:59Z
    // reads 01:59 and 07:00Z reads 03:00, so a window from 02:00 to 02:59 is never live that day.
    // On 2026-11-01 both 05:30Z and 06:30Z read 01:30, so a window from 01:00 to 01:59 is live for
    // two hours.
    EXPECT_EQ(scheduleLive(at(c.now), s), c.want) << c.note;
  }
}

// One row for screenHoursOn. It has no days, since screen hours hold on every weekday.
struct ScreenCase {
  const char* note;
  const char* now;
  const char* on;
  // Exclusive, unlike a schedule's end. If either time is empty there are no screen hours and the
  // screen stays on.
  const char* off;
  // The rows all name known zones; empty and unknown names mean the local zone here and have their
  // own test below.
  const char* zone;
  bool want;
};

// With 22:00 to 06:00 the screen is on for m >= 1320 or m < 360, so 06:00 itself is already off. A
// malformed time does not cancel the hours, because only an empty text does: "25:00" counts as
// 23:59, and with the off time exclusive minute 1439 is dark.
const ScreenCase kScreenCases[] = {
    {"before on", "2026-01-05T07:59:59Z", "08:00", "18:00", "UTC", false},
    {"on time inclusive", "2026-01-05T08:00:00Z", "08:00", "18:00", "UTC", true},
    {"last second before off", "2026-01-05T17:59:59Z", "08:00", "18:00", "UTC", true},
    {"off time exclusive", "2026-01-05T18:00:00Z", "08:00", "18:00", "UTC", false},

    {"Kolkata 22:00", "2026-01-05T16:30:00Z", "22:00", "06:00", "Asia/Kolkata", true},
    {"Kolkata 21:59", "2026-01-05T16:29:00Z", "22:00", "06:00", "Asia/Kolkata", false},
    {"Kolkata 05:59 next day", "2026-01-06T00:29:59Z", "22:00", "06:00", "Asia/Kolkata", true},
    {"Kolkata 06:00 next day", "2026-01-06T00:30:00Z", "22:00", "06:00", "Asia/Kolkata", false},

    {"New York 08:00 EST", "2026-01-05T13:00:00Z", "08:00", "18:00", "America/New_York", true},
    {"New York 17:00 EST", "2026-01-05T22:00:00Z", "08:00", "18:00", "America/New_York", true},
    {"New York 08:00 EDT", "2026-07-06T12:00:00Z", "08:00", "18:00", "America/New_York", true},
    {"New York 07:00 EDT", "2026-07-06T11:00:00Z", "08:00", "18:00", "America/New_York", false},
    {"New York 18:00 EDT", "2026-07-06T22:00:00Z", "08:00", "18:00", "America/New_York", false},
    {"New York spring: 03:00 EDT", "2026-03-08T07:00:00Z", "02:30", "03:00", "America/New_York", false},
    {"New York spring: 01:59 EST", "2026-03-08T06:59:00Z", "01:00", "02:30", "America/New_York", true},
    {"Berlin 23:30 CEST", "2026-07-06T21:30:00Z", "23:00", "06:00", "Europe/Berlin", true},
    {"Berlin 22:30 CET", "2026-01-05T21:30:00Z", "23:00", "06:00", "Europe/Berlin", false},

    {"equal times: off at that minute", "2026-01-05T10:00:00Z", "10:00", "10:00", "UTC", false},
    {"equal times: off at other hours", "2026-01-05T03:00:00Z", "10:00", "10:00", "UTC", false},
    {"only on set: always on", "2026-01-05T03:00:00Z", "08:00", "", "UTC", true},
    {"only off set: always on", "2026-01-05T20:00:00Z", "", "18:00", "UTC", true},
    {"four-character on counts as 00:00", "2026-01-05T00:00:00Z", "8:00", "18:00", "UTC", true},
    {"off 25:00 counts as 23:59: 23:58", "2026-01-05T23:58:00Z", "08:00", "25:00", "UTC", true},
    {"off 25:00 counts as 23:59: 23:59", "2026-01-05T23:59:00Z", "08:00", "25:00", "UTC", false},
};

// Equal times take the on <= off branch, where on <= m and m < off cannot both hold, so 10:00 to
// 10:00 is off at any hour. The same pair in a schedule would be live for one minute.
TEST(ScreenHours, Table) {
  for (const auto& c : kScreenCases) {
    Settings s;
    s.ScreenOn = c.on;
    s.ScreenOff = c.off;
    s.Timezone = c.zone;
    EXPECT_EQ(screenHoursOn(at(c.now), s), c.want) << c.note;
  }
}

// Screen hours without a usable zone name follow the device's local zone (schedules would use
// UTC). The C library's reading of the local zone is the independent reference.
TEST(ScreenHours, EmptyOrUnknownZoneReadsTheLocalZone) {
  if (std::getenv("TZ") != nullptr) GTEST_SKIP() << "TZ is set; the reference would read another zone";
  for (const char* zone : {"", "Not/AZone"}) {
    // 48 steps of 30 minutes span a whole day, so both switches are crossed whatever the device's
    // offset from UTC is.
    for (int step = 0; step < 48; ++step) {
      auto now = at("2026-07-06T00:10:00Z") + std::chrono::minutes(30 * step);
      std::time_t tt = std::chrono::system_clock::to_time_t(now);
      std::tm tm{};
      ASSERT_NE(localtime_r(&tt, &tm), nullptr);
      int m = tm.tm_hour * 60 + tm.tm_min;
      // Designated initializers must follow the order in which Settings declares its members.
      Settings s{.ScreenOn = "09:00", .ScreenOff = "17:00", .Timezone = zone};
      // 540 is 9 * 60 and 1020 is 17 * 60, with the off minute excluded as in screenHoursOn.
      EXPECT_EQ(screenHoursOn(now, s), m >= 540 && m < 1020) << zone << " step " << step;
    }
  }
}

}  // namespace
}  // namespace ztv::state
