// Wall-clock instants with their zone offset, RFC 3339 texts and the duration syntax of the
// configuration ("1h30m", "1.5s", "-2ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ztv {

// Time is an instant plus the UTC offset it was written or read with. The zero value is
// 0001-01-01T00:00:00Z, the time stamp of "never set" on the wire.
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec = kZeroUnix;  // seconds since the Unix epoch
  std::int32_t nsec = 0;         // 0..999999999
  std::int32_t offset = 0;       // seconds east of UTC

  static Time now();       // current instant in UTC
  static Time localNow();  // current instant with the local zone's offset
  static Time fromSys(std::chrono::system_clock::time_point tp, std::int32_t offset = 0);
  std::chrono::system_clock::time_point sys() const;
  bool isZero() const { return sec == kZeroUnix && nsec == 0; }
  Time utc() const { return Time{sec, nsec, 0}; }
  bool operator==(const Time& o) const = default;
};

// RFC 3339 with "Z" for a zero offset; fractional seconds only when non-zero, without trailing
// zeros, unless fixedMillis asks for exactly three digits (the log's form).
std::string formatRFC3339(const Time& t, bool fixedMillis = false);
// Strict RFC 3339: date, "T", time, optional fraction (digits beyond nine are dropped), "Z" or ±hh:mm.
Result<Time> parseRFC3339(std::string_view s);

// Duration syntax: optional sign, then one or more numbers with optional fraction and a unit
// (ns, us, µs, ms, s, m, h); a lone "0" is zero.
Result<Duration> parseDuration(std::string_view s);

}  // namespace ztv
