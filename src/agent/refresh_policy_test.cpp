// The planned browser refresh decided on moments of the test's own: the window, the browser's
// age, a running command, the spacing of two refreshes and the preference for the screen's dark
// hours.
#include "agent/refresh_policy.hpp"

#include <gtest/gtest.h>

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// 2026-03-02 00:00 UTC, a Monday; Berlin is at UTC+1 then.
const SysTime kMidnight = SysTime(std::chrono::seconds(1772409600));
// An arbitrary monotonic instant far above the clock's epoch, so the hours the rows subtract stay
// positive. It is unrelated to kMidnight: ages and spacing are measured from here, the time of day
// from the wall clock.
const SteadyTime kNow = SteadyTime(std::chrono::hours(24 * 365));

SysTime at(int hours, int minutes) { return kMidnight + std::chrono::hours(hours) + std::chrono::minutes(minutes); }

// A browser that has run for two days, no screen hours, the default quiet time, at 04:10 UTC.
RefreshFacts base() {
  // Due as it stands: 48 h old, ten minutes into the window, browserStarted and lastRefresh empty.
  // A row that expects None therefore gets it from the field it changes.
  return {.now = at(4, 10), .monotonic = kNow, .zone = "UTC", .quietAt = 4 * 60, .browserSince = kNow - 48h};
}

TEST(RefreshPolicy, Table) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the rows cannot capture; they reach only
    // constants and functions of the namespace.
    void (*change)(RefreshFacts&);
    RefreshWhy want;
  } cases[] = {
      {"in the quiet window", [](RefreshFacts&) {}, RefreshWhy::QuietTime},
      {"at the quiet time itself", [](RefreshFacts& f) { f.now = at(4, 0); }, RefreshWhy::QuietTime},
      {"last minute of the window", [](RefreshFacts& f) { f.now = at(4, 59); }, RefreshWhy::QuietTime},
      {"a minute before the window", [](RefreshFacts& f) { f.now = at(3, 59); }, RefreshWhy::None},
      {"the window has closed", [](RefreshFacts& f) { f.now = at(5, 0); }, RefreshWhy::None},
      {"midday", [](RefreshFacts& f) { f.now = at(12, 0); }, RefreshWhy::None},
      {"a remote command runs", [](RefreshFacts& f) { f.commandRunning = true; }, RefreshWhy::None},
      {"browser restarted on its own 23 h ago", [](RefreshFacts& f) { f.browserSince = kNow - 23h; },
       RefreshWhy::None},
      {"browser restarted on its own a minute short of a day ago",
       [](RefreshFacts& f) { f.browserSince = kNow - 24h + 1min; }, RefreshWhy::None},
      {"browser restarted on its own a day ago", [](RefreshFacts& f) { f.browserSince = kNow - 24h; },
       RefreshWhy::QuietTime},
      {"agent started an hour ago, the kiosk's start unknown", [](RefreshFacts& f) { f.browserSince = kNow - 1h; },
       RefreshWhy::None},
      {"agent started an hour ago, the kiosk two days ago",
       [](RefreshFacts& f) {
         // browserAge takes the longer of the two ages: 1 h monotonic against 48 h by the wall
         // clock, which passes the 24 h limit.
         f.browserSince = kNow - 1h;
         f.browserStarted = at(4, 10) - 48h;
       },
       RefreshWhy::QuietTime},
      {"agent started an hour ago, the kiosk 23 h ago",
       [](RefreshFacts& f) {
         // Here the longer age is 23 h, still below the limit, so refreshDue stops before it looks
         // at the moment.
         f.browserSince = kNow - 1h;
         f.browserStarted = at(4, 10) - 23h;
       },
       RefreshWhy::None},
      {"the kiosk's start ahead of a wall clock set back: the monotonic age holds",
       [](RefreshFacts& f) { f.browserStarted = at(6, 0); }, RefreshWhy::QuietTime},
      {"refreshed an hour ago", [](RefreshFacts& f) { f.lastRefresh = kNow - 1h; }, RefreshWhy::None},
      {"refreshed 19 h ago", [](RefreshFacts& f) { f.lastRefresh = kNow - 19h; }, RefreshWhy::None},
      {"refreshed yesterday at this time", [](RefreshFacts& f) { f.lastRefresh = kNow - 24h; },
       RefreshWhy::QuietTime},
      {"refresh turned off", [](RefreshFacts& f) { f.quietAt = -1; }, RefreshWhy::None},
      {"screen hours, screen on, in the quiet window", [](RefreshFacts& f) { f.screenHours = true; },
       RefreshWhy::None},
      {"screen hours, screen off at night",
       [](RefreshFacts& f) {
         f.screenHours = true;
         f.screenOff = true;
         // 22:30 lies outside the 04:00 quiet window, so only the screen hours branch can give a
         // reason.
         f.now = at(22, 30);
       },
       RefreshWhy::ScreenOff},
      {"screen hours off, but a command runs",
       [](RefreshFacts& f) {
         f.screenHours = true;
         f.screenOff = true;
         f.commandRunning = true;
       },
       RefreshWhy::None},
      {"screen hours off, browser young",
       [](RefreshFacts& f) {
         f.screenHours = true;
         f.screenOff = true;
         f.browserSince = kNow - 2h;
       },
       RefreshWhy::None},
      {"screen hours off, refreshed at the start of the dark period",
       [](RefreshFacts& f) {
         f.screenHours = true;
         f.screenOff = true;
         // Three hours is under the 20 h spacing, which refreshMoment checks before the screen
         // hours.
         f.lastRefresh = kNow - 3h;  // 22:00 yesterday evening, and now past midnight
       },
       RefreshWhy::None},
      {"window across midnight, after it",
       [](RefreshFacts& f) {
         // Minute 15 less 1410 is -1395; adding a day of 1440 gives 45 minutes into the window,
         // below its 60.
         f.quietAt = 23 * 60 + 30;
         f.now = at(0, 15);
       },
       RefreshWhy::QuietTime},
      {"window across midnight, closed",
       [](RefreshFacts& f) {
         // The same sum gives exactly 60 here, and the end of the window is exclusive.
         f.quietAt = 23 * 60 + 30;
         f.now = at(0, 30);
       },
       RefreshWhy::None},
      {"the screen's zone: 04:10 in Berlin",
       [](RefreshFacts& f) {
         f.zone = "Europe/Berlin";
         // 03:10 UTC would miss the window; read in Berlin it is 04:10, ten minutes in.
         f.now = at(3, 10);
       },
       RefreshWhy::QuietTime},
      {"the screen's zone: 05:10 in Berlin",
       [](RefreshFacts& f) { f.zone = "Europe/Berlin"; }, RefreshWhy::None},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so no change carries over to the next.
    RefreshFacts f = base();
    c.change(f);
    EXPECT_EQ(refreshDue(f), c.want) << c.name;
  }
}

// Three days of a tick a minute from noon, each refresh remembered as the agent does: once a
// day, at the quiet time or, with screen hours, at the start of the dark period, and never again
// the same night past midnight.
TEST(RefreshPolicy, OnceADayOverThreeDays) {
  struct Case {
    const char* name;
    bool screenHours;
    // Counted from kMidnight, not wrapped at a day: ticks start at minute 720, so the first 04:00
    // they meet is minute 1680, while 22:00 the same day is 1320.
    int want;  // minute of the day of each refresh
  } cases[] = {{"quiet time", false, 4 * 60 + 1440}, {"screen hours 06:00 to 22:00", true, 22 * 60}};
  for (const auto& c : cases) {
    std::optional<SteadyTime> last;
    std::vector<int> refreshes;
    for (int minute = 12 * 60; minute < 12 * 60 + 3 * 24 * 60; ++minute) {
      int ofDay = minute % (24 * 60);
      RefreshFacts f = base();
      f.now = kMidnight + std::chrono::minutes(minute);
      // Moves in step with the wall clock while browserSince stays put, so the browser is old
      // enough at every tick and only the spacing holds back a second refresh in the same window.
      f.monotonic = kNow + std::chrono::minutes(minute);
      f.screenHours = c.screenHours;
      // Set in both cases, but refreshMoment reads it only when screenHours is true. The dark
      // period lasts 8 h, less than the 20 h spacing, so it fits one refresh.
      f.screenOff = ofDay < 6 * 60 || ofDay >= 22 * 60;
      f.lastRefresh = last;
      if (refreshDue(f) == RefreshWhy::None) continue;
      last = f.monotonic;
      refreshes.push_back(minute);
    }
    // Compares the whole list, so an extra refresh fails the test as surely as a missing or late
    // one.
    EXPECT_EQ(refreshes, (std::vector<int>{c.want, c.want + 1440, c.want + 2880})) << c.name;
  }
}

TEST(RefreshPolicy, Reasons) {
  // Compares the text; EXPECT_EQ on two const char* would compare the pointers.
  EXPECT_STREQ(refreshReason(RefreshWhy::ScreenOff), "screen hours off");
  EXPECT_STREQ(refreshReason(RefreshWhy::QuietTime), "quiet time");
  EXPECT_STREQ(refreshReason(RefreshWhy::None), "");
}

}  // namespace
}  // namespace ztv::agent
