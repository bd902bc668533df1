#include "base/time.hpp"

#include <gtest/gtest.h>

namespace ztv {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesTheUnitSyntax) {
  struct Case {
    const char* text;
    Duration want;
  } ok[] = {
      {"0", 0ns},           {"30s", 30s},         {"1h30m", 90min},     {"1.5h", 90min},
      {"2m", 120s},         {"-2ms", -2ms},       {"+5s", 5s},          {"300ms", 300ms},
      {"1us", 1us},         {"1\xC2\xB5s", 1us},  {"7ns", 7ns},         {".5s", 500ms},
      {"1.s", 1s},          {"1h1m1s", 3661s},    {"0s", 0s},           {"9223372036854775807ns", Duration::max()},
  };
  for (const auto& c : ok) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  for (const char* bad : {"", "30", "s", "1x", "-", ".s", "1h 30m", "9223372036854775808ns", "3000000h", "--1s"}) {
    EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
  }
}

TEST(RFC3339, FormatsFractionsWithoutTrailingZerosAndZoneAsZ) {
  auto t = parseRFC3339("2026-03-01T10:20:30.120000Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339(*t), "2026-03-01T10:20:30.12Z");
  EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.isZero());
  auto off = parseRFC3339("2026-03-01T10:20:30+05:30");
  ASSERT_TRUE(off);
  EXPECT_EQ(formatRFC3339(*off), "2026-03-01T10:20:30+05:30");
  EXPECT_EQ(formatRFC3339(off->utc()), "2026-03-01T04:50:30Z");
  EXPECT_EQ(formatRFC3339(Time{0, 5000000, 0}, true), "1970-01-01T00:00:00.005Z");
}

TEST(RFC3339, RejectsTextsThatAreNotRFC3339) {
  for (const char* bad : {"2026-03-01", "2026-03-01 10:20:30Z", "2026-03-01T10:20:30", "2026-13-01T10:20:30Z",
                          "2026-02-30T10:20:30Z", "2026-03-01T24:00:00Z", "2026-03-01T10:20:30.Z",
                          "2026-03-01T10:20:30+0530", "yesterday", "2026-03-01T10:20:30Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ztv
