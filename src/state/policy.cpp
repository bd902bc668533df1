// The maintenance window of the OS-update policy and the policy's JSON form.
#include "state/policy.hpp"

#include "base/json_table.hpp"
#include "base/zone.hpp"

namespace ztv::state {

namespace {

constexpr int kDefaultStart = 2 * 60;  // 02:00
constexpr int kDefaultEnd = 5 * 60;    // 05:00

// A decimal integer with an optional sign; large values saturate, which the range checks reject.
std::optional<int> decimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v < 100000) v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

int windowClock(std::string_view text, int fallback) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fallback;
  auto h = decimal(text.substr(0, colon));
  auto m = decimal(text.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return fallback;
  return *h * 60 + *m;
}

bool Policy::InWindow(std::chrono::system_clock::time_point now, std::string_view zone) const {
  // A half-given window is not trusted: both ends return to the default together.
  std::string_view start = WindowStart, end = WindowEnd;
  if (start.empty() || end.empty()) {
    start = "02:00";
    end = "05:00";
  }
  int m = clockIn(now, zone, ZoneFallback::Local).minuteOfDay;
  int s = windowClock(start, kDefaultStart);
  int e = windowClock(end, kDefaultEnd);
  if (s == e) return false;
  if (s < e) return s <= m && m < e;
  return m >= s || m < e;  // the window runs past midnight
}

std::string policyFileText(const std::optional<Policy>& p) {
  std::string_view mode = p && !p->Mode.empty() ? std::string_view(p->Mode) : "auto";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "mode=";
  for (char c : mode) {
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                 b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  out += '\n';
  return out;
}

namespace {

// One table in wire order drives both directions.
constexpr auto kPolicy =
    json::table(json::field("mode", &Policy::Mode), json::field("window_start", &Policy::WindowStart),
                json::field("window_end", &Policy::WindowEnd), json::field("reboot", &Policy::Reboot));

}  // namespace

Done decode(const json::Node& n, Policy& p) { return json::decodeRecord(n, p, kPolicy); }
void encode(json::Writer& w, const Policy& p) { json::encodeRecord(w, p, kPolicy); }

}  // namespace ztv::state
