// Loading the configuration record: defaults, then files, then environment, then the host name.
#include "config/config.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.hpp"
#include "base/time.hpp"

namespace ztv::config {

namespace {

using namespace std::chrono_literals;

using Table = std::map<std::string, std::string>;

const std::pair<const char*, std::string Config::*> kStrings[] = {
    {"WORKER_URL", &Config::WorkerURL},
    {"PORTAL_URL", &Config::PortalURL},
    {"STATE_DIR", &Config::StateDir},
    {"LISTEN_ADDR", &Config::ListenAddr},
    {"CDP_URL", &Config::CDPURL},
    {"KIOSK_UNIT", &Config::KioskUnit},
    {"UPDATE_URL", &Config::UpdateManifestURL},
    {"UPDATE_PUBKEY", &Config::UpdatePublicKey},
    {"DISPLAY_POWER_CMD", &Config::DisplayPowerCmd},
    {"FORCE_HDMI_MODE", &Config::ForceHDMIMode},
    {"HOSTNAME", &Config::Hostname},
    {"WIFI_COUNTRY", &Config::WifiCountry},
    {"ENROLL_TOKEN", &Config::EnrollToken},
    {"DISPLAY_NAME", &Config::DisplayName},
    {"GROUP_ID", &Config::GroupID},
};

const std::pair<const char*, Duration Config::*> kDurations[] = {
    {"HEARTBEAT", &Config::HeartbeatInterval},
    {"WATCHDOG_TIMEOUT", &Config::WatchdogTimeout},
    {"DEFAULT_RELOAD", &Config::DefaultReload},
    {"UPDATE_INTERVAL", &Config::UpdateInterval},
    {"SCREEN_CHECK_INTERVAL", &Config::ScreenCheckInterval},
};


Config makeDefaults() {
  Config c;
  c.WorkerURL = "https://api.zentrova.com";
  c.PortalURL = "https://app.zentrova.com";
  c.StateDir = "/var/lib/zentrova";
  c.ListenAddr = "127.0.0.1:8091";
  c.CDPURL = "http://127.0.0.1:9222";
  c.KioskUnit = "zentrova-kiosk.service";
  c.HeartbeatInterval = 30s;
  c.WatchdogTimeout = 75s;
  c.DefaultReload = 24h;
  c.UpdateInterval = 6h;
  c.ScreenCheckInterval = 5min;
  c.DisplayPowerCmd = "/usr/local/bin/zentrova-display";
  c.MediaCacheMax = std::uint64_t{4} << 30;  // a quarter of a 16 GB card
  return c;
}

// Environment entries override the files; their values are taken exactly as given, because the
// shell or the service manager has already removed any quoting.
void overlayEnviron(const std::vector<std::string>& env, Table& table) {
  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    if (name.size() < 4 || !name.starts_with("ZTV_")) continue;
    table[std::string(name.substr(4))] = entry.substr(eq + 1);
  }
}

// A size in bytes with an optional binary unit: "1073741824", "512M", "4G", "4GiB". None for
// anything else, an overflow included.
std::optional<std::uint64_t> parseSize(std::string_view v) {
  v = trimSpace(v);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p == v.data()) return std::nullopt;
  std::string unit = toUpper(std::string_view(p, static_cast<std::size_t>(v.data() + v.size() - p)));
  if (unit.ends_with("IB")) unit.erase(unit.size() - 2);
  else if (unit.size() == 2 && unit.back() == 'B') unit.pop_back();
  int shift = unit.empty() || unit == "B" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : unit == "T" ? 40 : -1;
  if (shift < 0 || (shift > 0 && n > (UINT64_MAX >> shift))) return std::nullopt;
  return n << shift;
}

// A clock time "HH:MM" (two digits each) as its minute of the day, or -1 for "off"; none for
// anything else.
std::optional<int> parseMinuteOfDay(std::string_view v) {
  v = trimSpace(v);
  if (toLower(v) == "off") return -1;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (v.size() != 5 || v[2] != ':' || !digit(v[0]) || !digit(v[1]) || !digit(v[3]) || !digit(v[4])) {
    return std::nullopt;
  }
  int hours = (v[0] - '0') * 10 + (v[1] - '0'), minutes = (v[3] - '0') * 10 + (v[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

// Available memory that counts as low: a size ("300M", as MEDIA_CACHE_MAX), a whole percentage
// of the total from 1 to 90 ("15%"), or 0 (also "0%") for none. Above 90 % every board would
// always be short of memory.
std::optional<LowMemory> parseLowMemory(std::string_view v) {
  v = trimSpace(v);
  if (!v.ends_with('%')) {
    auto size = parseSize(v);
    if (!size) return std::nullopt;
    return LowMemory{.bytes = *size, .percent = 0};
  }
  v = trimSpace(v.substr(0, v.size() - 1));
  auto percent = unsignedNumber(v);
  if (!percent || *percent > 90) return std::nullopt;
  return LowMemory{.bytes = 0, .percent = static_cast<unsigned>(*percent)};
}

bool parseBool(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// A base URL that consists only of slashes would leave an empty URL; it counts as unset.
void trimBaseURL(std::string& url, const std::string& fallback) {
  url = trimRight(url, '/');
  if (url.empty()) url = fallback;
}

void overlayTable(const Table& table, Config& c) {
  for (const auto& [key, field] : kStrings) {
    auto it = table.find(key);
    if (it != table.end() && !it->second.empty()) c.*field = it->second;
  }
  for (const auto& [key, field] : kDurations) {
    auto it = table.find(key);
    if (it == table.end()) continue;
    if (auto d = parseDuration(it->second)) c.*field = *d;
  }
  if (auto it = table.find("DEV"); it != table.end()) c.Dev = parseBool(it->second);
  if (auto it = table.find("MEDIA_CACHE_MAX"); it != table.end()) {
    if (auto size = parseSize(it->second)) c.MediaCacheMax = *size;
  }
  if (auto it = table.find("BROWSER_REFRESH_AT"); it != table.end()) {
    if (auto minute = parseMinuteOfDay(it->second)) c.BrowserRefreshAt = *minute;
  }
  if (auto it = table.find("MEMORY_LOW"); it != table.end()) {
    if (auto low = parseLowMemory(it->second)) c.MemoryLow = *low;
  }
  trimBaseURL(c.WorkerURL, Defaults().WorkerURL);
  trimBaseURL(c.PortalURL, Defaults().PortalURL);
}

std::string systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace

std::uint64_t LowMemory::below(std::uint64_t total, std::uint64_t unit) const {
  std::uint64_t share = total / 100 * percent + total % 100 * percent / 100;  // no overflow for any total
  std::uint64_t fixed = unit > 1 ? bytes / unit : bytes;
  return std::max(fixed, share);
}

const Config& Defaults() {
  static const Config defaults = makeDefaults();
  return defaults;
}

Config LoadFrom(const std::vector<std::string>& files, const std::vector<std::string>& env,
                const std::function<std::string()>& hostname) {
  Config c = Defaults();
  Table table;
  for (const auto& f : files) readKV(f, table);
  overlayEnviron(env, table);
  overlayTable(table, c);
  if (c.Hostname.empty() && hostname) c.Hostname = hostname();
  return c;
}

const std::vector<std::string>& Files() {
  static const std::vector<std::string> files = {"/etc/zentrova/agent.conf", "/boot/firmware/zentrova.conf",
                                                 "/boot/zentrova.conf"};
  return files;
}

Config Load() {
  std::vector<std::string> env;
  for (char** e = ::environ; e && *e; ++e) env.emplace_back(*e);
  return LoadFrom(Files(), env, systemHostname);
}

std::string RootOwnedValue(const std::vector<std::string>& files, const std::string& key) {
  Table table;
  for (const auto& f : files) {
    struct stat st{};
    bool onlyRoot = ::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
    if (onlyRoot) readKV(f, table);
  }
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace ztv::config
