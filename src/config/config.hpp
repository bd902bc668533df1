// The agent's configuration record, read once at startup from key=value files and ZTV_
// environment variables over built-in defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"

namespace ztv::config {

// How little available memory counts as pressure on the board: the larger of bytes and percent
// of MemTotal. Both 0: memory pressure is not watched.
struct LowMemory {
  std::uint64_t bytes = 0;
  unsigned percent = 0;
  // The threshold in the unit of total (bytes of a total in bytes, KiB of a total in KiB).
  std::uint64_t below(std::uint64_t total, std::uint64_t unit = 1) const;
  bool operator==(const LowMemory&) const = default;
};

struct Config {
  std::string WorkerURL, PortalURL, StateDir, ListenAddr, CDPURL, KioskUnit;
  Duration HeartbeatInterval, WatchdogTimeout, DefaultReload;
  std::string UpdateManifestURL, UpdatePublicKey;
  Duration UpdateInterval;
  Duration ScreenCheckInterval;  // 0 or less: no screen checks
  std::string DisplayPowerCmd, ForceHDMIMode, Hostname, WifiCountry, EnrollToken, DisplayName, GroupID;
  bool Dev = false;
  std::uint64_t MediaCacheMax = 0;  // bytes the media cache may take (MEDIA_CACHE_MAX, "4G" style)
  // Minute of the day (in the screen's zone) from which a browser that has run for a day is
  // restarted when the screen has no screen hours (BROWSER_REFRESH_AT, "04:00"); -1: never ("off").
  int BrowserRefreshAt = 4 * 60;
  // MEMORY_LOW: "300M", "15%", or 0 to leave memory pressure alone; by default the larger of
  // 100 MiB and 10 % of the board's memory.
  LowMemory MemoryLow{.bytes = std::uint64_t{100} << 20, .percent = 10};

  bool operator==(const Config&) const = default;
};

// The built-in record every load starts from.
const Config& Defaults();

// The real sources: /etc/zentrova/agent.conf, /boot/firmware/zentrova.conf, /boot/zentrova.conf (a
// later file wins key by key), then the process environment, then the system host name when no
// host name was configured. Never fails and logs nothing: unreadable files, unknown keys and bad
// values are skipped.
Config Load();

// The configuration files, in the order they are read.
const std::vector<std::string>& Files();

// The value of key in those of files that only root can change (a regular file owned by root,
// writable by nobody else), as the privileged helpers read it; empty when none of them sets it.
std::string RootOwnedValue(const std::vector<std::string>& files, const std::string& key);

// Load with the sources given: files in order, environment entries "NAME=value" in order, and the
// host-name source asked only when no host name was configured.
Config LoadFrom(const std::vector<std::string>& files, const std::vector<std::string>& environ,
                const std::function<std::string()>& hostname);

// Reads one key=value file into table (a later line replaces an earlier value of the same key).
// A file that cannot be opened, or is not a regular file, adds nothing.
void readKV(const std::string& path, std::map<std::string, std::string>& table);

}  // namespace ztv::config
