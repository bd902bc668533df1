// The privileged helpers of this device: every program the agent runs through "sudo" "-n", its
// verbs and their time limits. A new verb is a new row; the row's limit is the call's only one.
#pragma once

#include <chrono>
#include <string_view>

#include "base/process_helper.hpp"

namespace ztv::helper {

using namespace std::chrono_literals;

inline constexpr std::string_view kWifi = "/usr/local/bin/zentrova-wifi";
inline constexpr std::string_view kSsh = "/usr/local/bin/zentrova-ssh";
inline constexpr std::string_view kOsUpdate = "/usr/local/bin/zentrova-os-update";
inline constexpr std::string_view kDiag = "/usr/local/bin/zentrova-diag";
inline constexpr std::string_view kInstallAgent = "/usr/local/bin/zentrova-install-agent";
inline constexpr std::string_view kDisplay = "/usr/local/bin/zentrova-display";
inline constexpr std::string_view kSystemctl = "/bin/systemctl";

// The table: every privileged operation of the agent.
inline constexpr HelperVerb kWifiScan{kWifi, "scan", 40s};
inline constexpr HelperVerb kWifiConnect{kWifi, "connect", 75s};
inline constexpr HelperVerb kWifiForget{kWifi, "forget", 20s};
inline constexpr HelperVerb kWifiStatus{kWifi, "status", 20s};
inline constexpr HelperVerb kWifiCountry{kWifi, "country", 20s};
inline constexpr HelperVerb kWifiUsable{kWifi, "status", 15s};  // the availability probe
inline constexpr HelperVerb kSshStatus{kSsh, "status", 20s};
inline constexpr HelperVerb kSshEnable{kSsh, "enable", 60s};
inline constexpr HelperVerb kSshDisable{kSsh, "disable", 30s};
inline constexpr HelperVerb kSshRemove{kSsh, "remove", 30s};
inline constexpr HelperVerb kSshUsable{kSsh, "status", 20s};
inline constexpr HelperVerb kOsStatus{kOsUpdate, "status", 360s};
inline constexpr HelperVerb kOsCheck{kOsUpdate, "check", 900s};
inline constexpr HelperVerb kOsApply{kOsUpdate, "apply", 2700s};
inline constexpr HelperVerb kOsUsable{kOsUpdate, "status", 120s};
inline constexpr HelperVerb kDiagReport{kDiag, "", 60s};
inline constexpr HelperVerb kDiagUsable{kDiag, "check", 30s};
inline constexpr HelperVerb kRestartUnit{kSystemctl, "restart", 30s};
inline constexpr HelperVerb kReboot{kSystemctl, "reboot", 30s};
inline constexpr HelperVerb kDisplayPower{kDisplay, "", 30s};
inline constexpr HelperVerb kInstall{kInstallAgent, "install", 30s};
inline constexpr HelperVerb kRollback{kInstallAgent, "rollback", 30s};
inline constexpr HelperVerb kCommit{kInstallAgent, "commit", 30s};

}  // namespace ztv::helper
