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

struct Config {
  std::string WorkerURL, PortalURL, StateDir, ListenAddr, CDPURL, KioskUnit;
  Duration HeartbeatInterval, WatchdogTimeout, DefaultReload;
  std::string UpdateManifestURL, UpdatePublicKey;
  Duration UpdateInterval;
  Duration ScreenCheckInterval;  // 0 or less: no screen checks
  std::string DisplayPowerCmd, ForceHDMIMode, Hostname, WifiCountry, EnrollToken, DisplayName, GroupID;
  bool Dev = false;
  std::uint64_t MediaCacheMax = 0;  // bytes the media cache may take (MEDIA_CACHE_MAX, "4G" style)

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
