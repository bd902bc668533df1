// JSON forms of the control-plane records. Keys are written in record order; the omit-when-empty
// keys go through fieldOmit.
#include "cloud/records.hpp"

namespace ztv::cloud {

// What PollPairing reports for 404 and 410. It has an identity of its own so that callers can test
// for it with is() and needn't compare texts.
const Error ErrPairingCodeExpired("pairing code expired");
// Connect returns this for a 401, and wrapped in a longer text for a token with control
// characters. Only is() recognises both.
const Error ErrDeviceTokenRejected("device token rejected");
// The reading loop ends with this when a message of type "unpaired" arrives, and Connect passes it
// on.
const Error ErrUnpaired("unpaired by the control plane");

// Each pair of parentheses binds a key to its field, and status() gives the outcome of the whole
// chain. Nothing but equal spelling ties these keys to those in encode, so change both together.
Done decode(const json::Node& n, Hardware& v) {
  return json::Fields(n)("model", v.Model)("serial", v.Serial)("arch", v.Arch)("memory_mb", v.MemoryMB)(
             "storage", v.Storage)
      .status();
}

// The pairing test compares this output as text, so moving a field breaks it.
void encode(json::Writer& w, const Hardware& v) {
  w.beginObject()
      .field("model", v.Model)
      .field("serial", v.Serial)
      .field("arch", v.Arch)
      .field("memory_mb", v.MemoryMB)
      .field("storage", v.Storage)
      .endObject();
}

Done decode(const json::Node& n, Telemetry& v) {
  return json::Fields(n)("cpu_temp_c", v.CPUTempC)("cpu_percent", v.CPUPercent)("mem_used_mb", v.MemUsedMB)(
             "mem_total_mb", v.MemTotalMB)("disk_used_gb", v.DiskUsedGB)("disk_total_gb", v.DiskTotalGB)(
             "wifi_ssid", v.WifiSSID)("wifi_rssi_dbm", v.WifiRSSIDBm)("wifi_capable", v.WifiCapable)(
             "ssh_enabled", v.SSHEnabled)("ssh_capable", v.SSHCapable)("ip_prefix", v.IPPrefix)(
             "gateway", v.Gateway)("iface", v.Iface)("os_update_capable", v.OSUpdateCapable)(
             "os_pending", v.OSPending)("os_reboot_required", v.OSRebootRequired)("os_kernel", v.OSKernel)(
             "os_version", v.OSVersion)("chromium_version", v.ChromiumVersion)("os_last_apply", v.OSLastApply)(
             "os_last_result", v.OSLastResult)("ethernet", v.Ethernet)("ip", v.IP)("uptime_s", v.UptimeS)(
             "throttled", v.Throttled)("hdmi_connected", v.HDMIConnected)("hdmi_mode", v.HDMIMode)
      .status();
}

// Keys written with field appear even for zero or false: throttled false is still sent. An empty
// hdmi_mode is left out. Changing one kind into the other changes what a receiver can tell apart.
void encode(json::Writer& w, const Telemetry& v) {
  w.beginObject()
      .field("cpu_temp_c", v.CPUTempC)
      .field("cpu_percent", v.CPUPercent)
      .field("mem_used_mb", v.MemUsedMB)
      .field("mem_total_mb", v.MemTotalMB)
      .field("disk_used_gb", v.DiskUsedGB)
      .field("disk_total_gb", v.DiskTotalGB)
      .fieldOmit("wifi_ssid", v.WifiSSID)
      .fieldOmit("wifi_rssi_dbm", v.WifiRSSIDBm)
      .fieldOmit("wifi_capable", v.WifiCapable)
      .field("ssh_enabled", v.SSHEnabled)
      .fieldOmit("ssh_capable", v.SSHCapable)
      .fieldOmit("ip_prefix", v.IPPrefix)
      .fieldOmit("gateway", v.Gateway)
      .fieldOmit("iface", v.Iface)
      .fieldOmit("os_update_capable", v.OSUpdateCapable)
      .field("os_pending", v.OSPending)
      .field("os_reboot_required", v.OSRebootRequired)
      .fieldOmit("os_kernel", v.OSKernel)
      .fieldOmit("os_version", v.OSVersion)
      .fieldOmit("chromium_version", v.ChromiumVersion)
      .fieldOmit("os_last_apply", v.OSLastApply)
      .fieldOmit("os_last_result", v.OSLastResult)
      .field("ethernet", v.Ethernet)
      .fieldOmit("ip", v.IP)
      .field("uptime_s", v.UptimeS)
      .field("throttled", v.Throttled)
      .field("hdmi_connected", v.HDMIConnected)
      .fieldOmit("hdmi_mode", v.HDMIMode)
      .endObject();
}

Done decode(const json::Node& n, Player& v) {
  return json::Fields(n)("state", v.State)("url", v.URL)("since", v.Since)("restarts_24h", v.Restarts24h)(
             "last_error", v.LastError)("state_version", v.StateVersion)
      .status();
}

// A player without an address or an error sends neither key, while restarts_24h is there even at
// 0.
void encode(json::Writer& w, const Player& v) {
  w.beginObject()
      .field("state", v.State)
      .fieldOmit("url", v.URL)
      .field("since", v.Since)
      .field("restarts_24h", v.Restarts24h)
      .fieldOmit("last_error", v.LastError)
      .field("state_version", v.StateVersion)
      .endObject();
}

// In a session the node belongs to a tree that the reading loop parsed from one message, and the
// raw members keep sharing that tree.
Done decode(const json::Node& n, DesiredState& v) {
  return json::Fields(n)("version", v.Version)("content", v.Content)("settings", v.Settings)("name", v.Name)(
             "updated_at", v.UpdatedAt)
      .status();
}

void encode(json::Writer& w, const DesiredState& v) {
  w.beginObject()
      .field("version", v.Version)
      .field("content", v.Content)
      .field("settings", v.Settings)
      .fieldOmit("name", v.Name)
      .field("updated_at", v.UpdatedAt)
      .endObject();
}

Done decode(const json::Node& n, Command& v) {
  return json::Fields(n)("id", v.ID)("type", v.Type)("args", v.Args)("at", v.At).status();
}

// A command without arguments has no args key at all.
void encode(json::Writer& w, const Command& v) {
  w.beginObject().field("id", v.ID).field("type", v.Type).fieldOmit("args", v.Args).field("at", v.At).endObject();
}

// The interval's range is not checked here: -4 decodes as it stands, and StartPairing hands out 3
// instead.
Done decode(const json::Node& n, PairingStart& v) {
  return json::Fields(n)("code", v.Code)("poll_token", v.PollToken)("expires_at", v.ExpiresAt)(
             "poll_interval_s", v.PollInterval)
      .status();
}

void encode(json::Writer& w, const PairingStart& v) {
  w.beginObject()
      .field("code", v.Code)
      .field("poll_token", v.PollToken)
      .field("expires_at", v.ExpiresAt)
      .field("poll_interval_s", v.PollInterval)
      .endObject();
}

// This takes the token as it comes. Refusing control characters is left to PollPairing.
Done decode(const json::Node& n, ClaimAnswer& v) {
  return json::Fields(n)("device_id", v.DeviceID)("device_token", v.DeviceToken).status();
}

void encode(json::Writer& w, const ClaimAnswer& v) {
  w.beginObject().field("device_id", v.DeviceID).field("device_token", v.DeviceToken).endObject();
}

// The type says which of the other two members counts. The reading loop tests that member before
// using it, so a "command" message without a command is passed over.
Done decode(const json::Node& n, Inbound& v) {
  return json::Fields(n)("type", v.Type)("state", v.State)("command", v.Command).status();
}

void encode(json::Writer& w, const Inbound& v) {
  w.beginObject().field("type", v.Type).fieldOmit("state", v.State).fieldOmit("command", v.Command).endObject();
}

// One record serves the different messages an agent sends, so which members are filled depends on
// the type.
Done decode(const json::Node& n, Outbound& v) {
  return json::Fields(n)("type", v.Type)("agent_version", v.Agent)("telemetry", v.Telemetry)("player", v.Player)(
             "command_id", v.CommandID)("status", v.Status)("result", v.Result)("png_base64", v.PNG)("logs", v.Logs)
      .status();
}

// Only type is written in every case. The hello sets the version, telemetry and player, so
// command_id, status, result, png_base64 and logs stay out of it.
void encode(json::Writer& w, const Outbound& v) {
  w.beginObject()
      .field("type", v.Type)
      .fieldOmit("agent_version", v.Agent)
      .fieldOmit("telemetry", v.Telemetry)
      .fieldOmit("player", v.Player)
      .fieldOmit("command_id", v.CommandID)
      .fieldOmit("status", v.Status)
      .fieldOmit("result", v.Result)
      .fieldOmit("png_base64", v.PNG)
      .fieldOmit("logs", v.Logs)
      .endObject();
}

}  // namespace ztv::cloud
