// The maintenance window across zones and daylight saving, the clock parser and the JSON form.
#include "state/policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <date/date.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::state {
namespace {

using std::chrono::system_clock;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return date::sys_days(date::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

TEST(Clock, ParsesHoursAndMinutesElseFallback) {
  struct {
    const char* text;
    int want;
  } cases[] = {
      {"02:00", 120},  {"7:5", 425},   {"07:05", 425},  {"0:0", 0},       {"23:59", 1439},
      {"+7:05", 425},  {"-0:30", 30},  {"24:00", -1},   {"02:60", -1},    {"-1:00", -1},
      {"02:00:00", -1}, {"", -1},      {"2", -1},       {":30", -1},      {"2:", -1},
      {" 2:00", -1},   {"02:00 ", -1}, {"0x1:00", -1},  {"2.5:00", -1},   {"99999999999999:00", -1},
      {"02:-0", 120},  {"+:00", -1},   {"02h00", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(windowClock(c.text, -1), c.want) << '"' << c.text << '"';
}

struct WindowCase {
  const char* start;
  const char* end;
  const char* zone;
  system_clock::time_point now;
  bool want;
};

TEST(InWindow, Table) {
  const WindowCase cases[] = {
      // Plain window, read in UTC.
      {"02:00", "05:00", "UTC", utc(2026, 1, 5, 1, 59, 59), false},
      {"02:00", "05:00", "UTC", utc(2026, 1, 5, 2, 0), true},
      {"02:00", "05:00", "UTC", utc(2026, 1, 5, 4, 59, 59), true},
      {"02:00", "05:00", "UTC", utc(2026, 1, 5, 5, 0), false},
      // Past midnight.
      {"22:00", "02:00", "UTC", utc(2026, 1, 5, 23, 30), true},
      {"22:00", "02:00", "UTC", utc(2026, 1, 5, 1, 59), true},
      {"22:00", "02:00", "UTC", utc(2026, 1, 5, 2, 0), false},
      {"22:00", "02:00", "UTC", utc(2026, 1, 5, 21, 59), false},
      {"22:00", "02:00", "UTC", utc(2026, 1, 5, 0, 0), true},
      // Equal ends: never open.
      {"04:00", "04:00", "UTC", utc(2026, 1, 5, 4, 0), false},
      {"04:00", "04:00", "UTC", utc(2026, 1, 5, 12, 0), false},
      {"4:00", "04:0", "UTC", utc(2026, 1, 5, 4, 0), false},
      // An empty end (or start) returns both ends to 02:00-05:00.
      {"23:00", "", "UTC", utc(2026, 1, 5, 23, 30), false},
      {"23:00", "", "UTC", utc(2026, 1, 5, 3, 0), true},
      {"", "23:00", "UTC", utc(2026, 1, 5, 6, 0), false},
      {"", "", "UTC", utc(2026, 1, 5, 2, 30), true},
      // A bad end falls back alone; a valid end stays.
      {"7:5", "08:00", "UTC", utc(2026, 1, 5, 7, 5), true},
      {"7:5", "08:00", "UTC", utc(2026, 1, 5, 7, 4), false},
      {"24:00", "03:00", "UTC", utc(2026, 1, 5, 2, 30), true},
      {"24:00", "03:00", "UTC", utc(2026, 1, 5, 3, 0), false},
      {"02:00:00", "03:00", "UTC", utc(2026, 1, 5, 2, 0), true},
      {"01:00", "nope", "UTC", utc(2026, 1, 5, 4, 30), true},
      {"01:00", "nope", "UTC", utc(2026, 1, 5, 5, 0), false},
      // Europe/Berlin: CET (+1) in January, CEST (+2) in July and after the spring change.
      {"02:00", "05:00", "Europe/Berlin", utc(2026, 1, 5, 1, 0), true},    // 02:00 CET
      {"02:00", "05:00", "Europe/Berlin", utc(2026, 1, 5, 3, 30), true},   // 04:30 CET
      {"02:00", "05:00", "Europe/Berlin", utc(2026, 1, 5, 4, 0), false},   // 05:00 CET
      {"02:00", "05:00", "Europe/Berlin", utc(2026, 7, 6, 3, 30), false},  // 05:30 CEST
      {"02:00", "05:00", "Europe/Berlin", utc(2026, 7, 6, 0, 0), true},    // 02:00 CEST
      {"02:00", "05:00", "Europe/Berlin", utc(2026, 3, 29, 0, 30), false},  // 01:30 CET
      {"02:00", "05:00", "Europe/Berlin", utc(2026, 3, 29, 1, 0), true},    // 03:00 CEST, 02:xx skipped
      {"02:00", "05:00", "Europe/Berlin", utc(2026, 3, 29, 2, 59), true},   // 04:59 CEST
      {"02:00", "05:00", "Europe/Berlin", utc(2026, 3, 29, 3, 0), false},   // 05:00 CEST
      // America/New_York across midnight, standard and daylight time.
      {"22:00", "02:00", "America/New_York", utc(2026, 1, 6, 3, 0), true},   // 22:00 EST
      {"22:00", "02:00", "America/New_York", utc(2026, 7, 6, 2, 30), true},  // 22:30 EDT
      {"22:00", "02:00", "America/New_York", utc(2026, 7, 6, 1, 30), false},  // 21:30 EDT
      // Asia/Kolkata, a half-hour offset: the same instant as above in another zone.
      {"02:00", "05:00", "Asia/Kolkata", utc(2026, 1, 5, 21, 0), true},   // 02:30 IST
      {"02:00", "05:00", "Asia/Kolkata", utc(2026, 1, 5, 23, 30), false},  // 05:00 IST
      {"02:00", "05:00", "UTC", utc(2026, 1, 5, 21, 0), false},
  };
  for (const auto& c : cases) {
    Policy p{"auto", c.start, c.end, ""};
    EXPECT_EQ(p.InWindow(c.now, c.zone), c.want)
        << c.start << "-" << c.end << " in " << c.zone << " at " << date::format("%F %T", c.now) << " UTC";
  }
}

// The local zone as the C library reads it, the same reading the logger's local time uses.
int localMinute(system_clock::time_point now) {
  time_t t = system_clock::to_time_t(now);
  struct tm tm{};
  if (!localtime_r(&t, &tm)) return -1;
  return tm.tm_hour * 60 + tm.tm_min;
}

std::string hhmm(int minute) {
  minute = (minute % 1440 + 1440) % 1440;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minute / 60, minute % 60);
  return buf;
}

// An absent zone, and a zone name the tz database does not know, read the window in the
// device's local zone. The test pins the local zone to /etc/localtime by clearing TZ.
TEST(InWindow, AbsentOrUnknownZoneMeansLocal) {
  std::optional<std::string> savedTZ;
  if (const char* tz = ::getenv("TZ")) savedTZ = tz;
  ::unsetenv("TZ");
  ::tzset();
  const auto now = utc(2026, 1, 5, 12, 0);
  const int m = localMinute(now);
  ASSERT_GE(m, 0);
  const Policy open{"auto", hhmm(m), hhmm(m + 1), ""};
  const Policy closed{"auto", hhmm(m + 1), hhmm(m + 2), ""};
  EXPECT_TRUE(open.InWindow(now));
  EXPECT_TRUE(open.InWindow(now, ""));
  EXPECT_TRUE(open.InWindow(now, "Not/AZone"));
  EXPECT_FALSE(closed.InWindow(now));
  EXPECT_FALSE(closed.InWindow(now, "Not/AZone"));
  // A named zone with another offset reads the same instant elsewhere.
  const char* other = m == 12 * 60 + 30 + 5 * 60 ? "UTC" : "Asia/Kolkata";
  EXPECT_FALSE(open.InWindow(now, other));
  if (savedTZ) ::setenv("TZ", savedTZ->c_str(), 1);
  ::tzset();
}

TEST(PolicyJSON, WritesAllFourKeysInOrder) {
  struct {
    Policy p;
    const char* want;
  } cases[] = {
      {{}, R"({"mode":"","window_start":"","window_end":"","reboot":""})"},
      {{"auto", "22:00", "02:00", "never"},
       R"({"mode":"auto","window_start":"22:00","window_end":"02:00","reboot":"never"})"},
      {{"man<ual>", "a\"b", "", ""}, R"({"mode":"man\u003cual\u003e","window_start":"a\"b","window_end":"","reboot":""})"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    encode(w, c.p);
    EXPECT_EQ(w.out(), c.want);
    Policy back;
    ASSERT_TRUE(json::decodeText(w.out(), back)) << w.out();
    EXPECT_EQ(back, c.p);
  }
}

TEST(PolicyJSON, DecodesIgnoringCaseAndKeepsGoodMembersOnError) {
  struct {
    const char* text;
    Policy want;
    bool ok;
  } cases[] = {
      {R"({"Mode":"auto","WINDOW_START":"01:00","window_End":"03:00","REBOOT":"never"})",
       {"auto", "01:00", "03:00", "never"}, true},
      {R"({"mode":"manual","extra":1})", {"manual", "", "", ""}, true},
      {R"({})", {}, true},
      {R"(null)", {}, true},
      {R"({"mode":5,"window_start":"01:00"})", {"", "01:00", "", ""}, false},
      {R"({"mode":"a","mode":"b"})", {"b", "", "", ""}, true},
      {R"([1,2])", {}, false},
  };
  for (const auto& c : cases) {
    Policy p;
    auto st = json::decodeText(c.text, p);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    EXPECT_EQ(p, c.want) << c.text;
  }
}


// The helper reads the file as root in a way of its own; whatever that way is, it must see "auto"
// exactly when the agent's tick does (mode "auto", or no mode at all), and nothing in the mode
// may add a line or run a command.
TEST(PolicyFile, HelperAndAgentReadTheSameModeOnOneSafeLine) {
  using namespace std::string_literals;
  struct Case {
    std::optional<Policy> policy;
    std::string text;
    bool helperSeesAuto;
  } cases[] = {
      {std::nullopt, "mode=auto\n", true},
      {Policy{.Mode = "auto"}, "mode=auto\n", true},
      {Policy{.Mode = ""}, "mode=auto\n", true},
      {Policy{.Mode = "manual"}, "mode=manual\n", false},
      {Policy{.Mode = "Auto"}, "mode=Auto\n", false},
      {Policy{.Mode = "au\nto"}, "mode=au%0Ato\n", false},
      {Policy{.Mode = "au\0to"s}, "mode=au%00to\n", false},
      {Policy{.Mode = "auto\r"}, "mode=auto%0D\n", false},
      {Policy{.Mode = "au\x7fto"}, "mode=au%7Fto\n", false},
      {Policy{.Mode = " auto"}, "mode=%20auto\n", false},
      {Policy{.Mode = "auto\t"}, "mode=auto%09\n", false},
      {Policy{.Mode = "manual\nmode=auto"}, "mode=manual%0Amode%3Dauto\n", false},
      {Policy{.Mode = "x;touch pwned"}, "mode=x%3Btouch%20pwned\n", false},
      {Policy{.Mode = "$(touch pwned)"}, "mode=%24%28touch%20pwned%29\n", false},
      {Policy{.Mode = "%61uto"}, "mode=%2561uto\n", false},
      {Policy{.Mode = "automatisch-\xc3\xa4"}, "mode=automatisch-%C3%A4\n", false},
      {Policy{.Mode = "security_only.v2~"}, "mode=security_only.v2~\n", false},
  };
  testing::TempDir tmp("ztv-policy");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.path(), file = tmp.file("os-update.policy");
  // Ways a helper script may read the file: split at "=", compare the line, source it, grep it.
  const char* readers[] = {
      "IFS='=' read -r key value < \"$1\" && [ \"$key\" = mode ] && [ \"$value\" = auto ]",
      "read -r line < \"$1\" && [ \"$line\" = mode=auto ]",
      ". \"$1\" && [ \"$mode\" = auto ]",
      "[ \"$(grep '^mode=' \"$1\" | tail -n 1 | cut -d= -f2-)\" = auto ] && [ $(wc -l < \"$1\") -eq 1 ]",
  };
  for (const auto& c : cases) {
    const std::string text = policyFileText(c.policy);
    const std::string label = c.policy ? c.policy->Mode : "<no policy>";
    EXPECT_EQ(text, c.text) << label;
    ASSERT_TRUE(fs::writeAtomic(file, text, 0644));
    for (const char* reader : readers) {
      // The reader goes through the shell as one quoted argument: its single quotes are escaped.
      std::string quoted;
      for (char ch : std::string(reader)) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      std::string cmd = "cd " + dir + " && /bin/sh -c '" + quoted + "' sh " + file;
      int status = std::system(cmd.c_str());
      EXPECT_EQ(status == 0, c.helperSeesAuto) << label << " read by: " << reader;
    }
    EXPECT_NE(::access((dir + "/pwned").c_str(), F_OK), 0) << label << " ran a command";
  }
}

}  // namespace
}  // namespace ztv::state
