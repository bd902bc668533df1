// The Wi-Fi manager: scanning, joining and forgetting networks, the connection state and the
// regulatory country, all through the Wi-Fi helper. Inputs are checked before any helper runs and
// the pre-shared key travels on standard input only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json_fwd.hpp"
#include "base/log.hpp"
#include "base/process_helper.hpp"
#include "helper/table.hpp"
#include "probe/probe.hpp"

namespace ztv::wifi {

struct Network {
  std::string SSID;
  std::int64_t Signal = 0;
  std::string Security;
  std::string Band;
  bool InUse = false;
  bool operator==(const Network&) const = default;
};

struct WifiStatus {
  bool Connected = false;
  std::string SSID;
  std::string IP;
  std::int64_t RSSI = 0;
  std::string State;
  bool Ethernet = false;
  bool operator==(const WifiStatus&) const = default;
};

void encode(json::Writer& w, const Network& n);
void encode(json::Writer& w, const WifiStatus& s);
// A scan result as a JSON list; no networks encode as null.
void encodeNetworks(json::Writer& w, const std::vector<Network>& networks);

bool ValidSSID(std::string_view s);
bool ValidPSK(std::string_view s);
// Helper answers: unknown lines are skipped, numbers that do not parse are 0.
std::vector<Network> ParseScan(std::string_view text);
WifiStatus ParseStatus(std::string_view text);

class Manager {
 public:
  // helpers makes the privileged calls; its development stand-in gets this manager's pretend helper.
  // stop is the agent's stop context: it also ends the probe's background attempts. cmd is the
  // helper's path (tests point it elsewhere).
  Manager(std::shared_ptr<Helpers> helpers, Logger log, Context stop, std::string cmd = std::string(helper::kWifi));

  Result<std::vector<Network>> Scan(const Context& ctx);
  Result<WifiStatus> Connect(const Context& ctx, const std::string& ssid, const std::string& psk, bool hidden);
  Done Forget(const Context& ctx, const std::string& ssid);
  Result<WifiStatus> Status(const Context& ctx);
  // Sets the regulatory country: trimmed and upper-cased, exactly two bytes.
  Done SetCountry(const Context& ctx, const std::string& country);
  bool Capable();

  const std::string Cmd;
  const Logger Log;

 private:
  Result<std::string> call(const Context& ctx, const HelperVerb& row, std::vector<std::string> args = {},
                           std::optional<std::string> secret = std::nullopt) const;

  std::shared_ptr<const Helpers> helpers;
  std::shared_ptr<probe::Probe> probe;
};

}  // namespace ztv::wifi
