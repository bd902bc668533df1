// RFC 3339 and duration texts.
#include "base/time.hpp"

#include <date/date.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace ztv {

using namespace std::chrono;

// Durations of up to 2^63 ns are summed without overflow in 128 bits.
__extension__ typedef unsigned __int128 u128;
// Signed, so that a magnitude of 2^63 can be negated before it is narrowed to 64 bits.
__extension__ typedef __int128 s128;

Time Time::fromSys(system_clock::time_point tp, std::int32_t offset) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t n = ns % 1000000000;
  // Division truncates toward zero, but nsec must not be negative. One nanosecond before the epoch
  // gives s = 0 and n = -1, which becomes s = -1 and n = 999999999.
  if (n < 0) {
    n += 1000000000;
    s -= 1;
  }
  return Time{s, static_cast<std::int32_t>(n), offset};
}

Time Time::now() { return fromSys(system_clock::now()); }

Time Time::localNow() {
  Time t = now();
  std::time_t tt = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  // If the zone lookup fails, the offset stays 0 and the time is still the right instant, in UTC.
  if (localtime_r(&tt, &tm)) t.offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

system_clock::time_point Time::sys() const {
  // Clamp instants that system_clock cannot hold (the zero time among them).
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min() / 1000000000 + 1;
  // The spare second at each end leaves room for nsec: seconds stop at 9223372035, so adding up to
  // 999999999 ns still fits in 64 bits.
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  std::int64_t s = sec < lo ? lo : (sec > hi ? hi : sec);
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s) + nanoseconds(nsec)));
}

namespace {

void appendNum(std::string& out, long v, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, v);
  out.append(buf, static_cast<size_t>(n));
}

// Checks the bounds itself, so callers may pass a position past the end. On failure v may hold a
// partial value and must not be used.
bool digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatRFC3339(const Time& t, bool fixedMillis) {
  // Shifting by the offset first lets the date and clock fields be computed as if the local time
  // were UTC.
  std::int64_t local = t.sec + t.offset;
  // Floor, not truncation, keeps the second of the day within 0..86399 before 1970: local = -1
  // gives day -1 and second 86399, which is 1969-12-31T23:59:59.
  auto days = date::floor<date::days>(seconds(local));
  date::year_month_day ymd{date::sys_days(days)};
  std::int64_t sod = local - std::int64_t{days.count()} * 86400;
  std::string out;
  out.reserve(36);
  appendNum(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendNum(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendNum(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendNum(out, static_cast<long>(sod / 3600), 2);
  out += ':';
  appendNum(out, static_cast<long>(sod / 60 % 60), 2);
  out += ':';
  appendNum(out, static_cast<long>(sod % 60), 2);
  if (fixedMillis) {
    out += '.';
    // Truncates instead of rounding, so 999999999 ns prints as 999 and never carries into the
    // seconds.
    appendNum(out, t.nsec / 1000000, 3);
  } else if (t.nsec != 0) {
    std::string frac;
    // The leading zeros carry the place value: 5000000 ns becomes "005000000" and, once trimmed,
    // "005".
    appendNum(frac, t.nsec, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int off = t.offset;
    out += off < 0 ? '-' : '+';
    // The sign is already written, so the parts are taken from the magnitude: -12600 prints as
    // -03:30.
    off = off < 0 ? -off : off;
    appendNum(out, off / 3600, 2);
    out += ':';
    appendNum(out, off / 60 % 60, 2);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index. Twenty characters is the shortest valid
  // text, one that ends in "Z" without a fraction.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (size_t k = pos - start; k < 9; ++k) nsec *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  date::year_month_day ymd{date::year(Y), date::month(static_cast<unsigned>(M)), date::day(static_cast<unsigned>(D))};
  // ok() refuses days that the month lacks, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z. It is also kept in the
  // result, so formatting gives back the same wall clock.
  std::int64_t unix = days * 86400 + h * 3600 + m * 60 + sec - offset;
  return Time{unix, nsec, offset};
}

Result<Duration> parseDuration(std::string_view s) {
  auto bad = [&] { return fail("invalid duration \"" + std::string(s) + "\""); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too. Any other number needs a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  // Accumulate in unsigned nanoseconds; the magnitude may be up to 2^63 for the negative case.
  u128 total = 0;
  const u128 limit = static_cast<u128>(1) << 63;
  while (!s.empty()) {
    u128 whole = 0;
    size_t i = 0;
    bool anyDigit = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at each digit, so a long run of digits cannot overflow even 128 bits.
      if (whole > limit) return bad();
      anyDigit = true;
      ++i;
    }
    u128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Keeps at most 18 fraction digits and skips the rest, so that frac * mult below fits in
        // 128 bits.
        if (scale < static_cast<u128>(1000000000000000000ULL)) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        anyDigit = true;
        ++i;
      }
    }
    // Digits on one side of the point are enough: ".5s" and "1.s" pass, ".s" does not.
    if (!anyDigit) return bad();
    // The unit runs up to the next digit or point, which is how "1h30m" splits into two terms.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    std::uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return bad();
    u128 v = whole * mult;
    if (v > limit) return bad();
    // Multiplies before dividing to keep precision: for "1.5s", 5 * 1000000000 / 10 adds 500000000
    // ns. Anything below a nanosecond is dropped.
    v += frac * mult / scale;
    total += v;
    if (total > limit) return bad();
    s.remove_prefix(u);
  }
  // 2^63 ns fits in a signed 64-bit count only when negative.
  if (!neg && total == limit) return bad();
  auto n = static_cast<std::int64_t>(neg ? -static_cast<s128>(total) : static_cast<s128>(total));
  return Duration(n);
}

}  // namespace ztv
