// JSON forms of the control-plane records: one table per record, in wire order, drives both
// decoding and encoding.
#include "wire/records.hpp"

#include "base/json_table.hpp"

namespace ztv::wire {

namespace {

using json::field;
using json::fieldOmit;

// A field entry writes its key whatever the value is, while a fieldOmit entry drops the key when
// the value is empty, zero or false. Changing one into the other changes the JSON that the other
// side receives, and so does moving an entry.
constexpr auto kHardware = json::table(field("model", &Hardware::Model), field("serial", &Hardware::Serial),
                                       field("arch", &Hardware::Arch), field("memory_mb", &Hardware::MemoryMB),
                                       field("storage", &Hardware::Storage));

// For the omitted keys a reader cannot tell "zero" from "not known": wifi_capable false is simply
// absent. The plain ones stay visible at zero, so ssh_enabled is written as false and os_pending
// as 0.
constexpr auto kTelemetry = json::table(
    field("cpu_temp_c", &Telemetry::CPUTempC), field("cpu_percent", &Telemetry::CPUPercent),
    field("mem_used_mb", &Telemetry::MemUsedMB), field("mem_total_mb", &Telemetry::MemTotalMB),
    field("disk_used_gb", &Telemetry::DiskUsedGB), field("disk_total_gb", &Telemetry::DiskTotalGB),
    fieldOmit("wifi_ssid", &Telemetry::WifiSSID), fieldOmit("wifi_rssi_dbm", &Telemetry::WifiRSSIDBm),
    fieldOmit("wifi_capable", &Telemetry::WifiCapable), field("ssh_enabled", &Telemetry::SSHEnabled),
    fieldOmit("ssh_capable", &Telemetry::SSHCapable), fieldOmit("ip_prefix", &Telemetry::IPPrefix),
    fieldOmit("gateway", &Telemetry::Gateway), fieldOmit("iface", &Telemetry::Iface),
    fieldOmit("os_update_capable", &Telemetry::OSUpdateCapable), field("os_pending", &Telemetry::OSPending),
    field("os_reboot_required", &Telemetry::OSRebootRequired), fieldOmit("os_kernel", &Telemetry::OSKernel),
    fieldOmit("os_version", &Telemetry::OSVersion), fieldOmit("chromium_version", &Telemetry::ChromiumVersion),
    fieldOmit("os_last_apply", &Telemetry::OSLastApply), fieldOmit("os_last_result", &Telemetry::OSLastResult),
    field("ethernet", &Telemetry::Ethernet), fieldOmit("ip", &Telemetry::IP), field("uptime_s", &Telemetry::UptimeS),
    field("throttled", &Telemetry::Throttled), field("hdmi_connected", &Telemetry::HDMIConnected),
    fieldOmit("hdmi_mode", &Telemetry::HDMIMode));

// The since key is written even when the time was never set, and then shows the zero time,
// 0001-01-01T00:00:00Z.
constexpr auto kPlayer = json::table(field("state", &Player::State), fieldOmit("url", &Player::URL),
                                     field("since", &Player::Since), field("restarts_24h", &Player::Restarts24h),
                                     fieldOmit("last_error", &Player::LastError),
                                     field("state_version", &Player::StateVersion));

// The content and settings members are carried as raw JSON, so their inner shape is not checked
// here. Decoding keeps their bytes, while encoding writes them without the extra white space.
constexpr auto kDesiredState =
    json::table(field("version", &DesiredState::Version), field("content", &DesiredState::Content),
                field("settings", &DesiredState::Settings), fieldOmit("name", &DesiredState::Name),
                field("updated_at", &DesiredState::UpdatedAt));

// A command without arguments has no args key at all, and decoding such a command leaves Args
// empty.
constexpr auto kCommand = json::table(field("id", &Command::ID), field("type", &Command::Type),
                                      fieldOmit("args", &Command::Args), field("at", &Command::At));

// The key poll_interval_s carries the unit that the member name PollInterval does not show. When
// the key is missing, decoding still succeeds and the value stays 0.
constexpr auto kPairingStart =
    json::table(field("code", &PairingStart::Code), field("poll_token", &PairingStart::PollToken),
                field("expires_at", &PairingStart::ExpiresAt), field("poll_interval_s", &PairingStart::PollInterval));

// Both keys are always written, so an empty token appears as an empty string and not as a missing
// key.
constexpr auto kClaimAnswer =
    json::table(field("device_id", &ClaimAnswer::DeviceID), field("device_token", &ClaimAnswer::DeviceToken));

// Neither the state nor the command is required for any type: a desired_state message without a
// state decodes well, and whoever reads the envelope has to check that the member is there.
constexpr auto kInbound = json::table(field("type", &Inbound::Type), fieldOmit("state", &Inbound::State),
                                      fieldOmit("command", &Inbound::Command));

// All outgoing message types share this flat table, and type is the only key that is always
// written. A message therefore shows just the members its sender filled in: a failed
// command_result without a result has only type, command_id and status.
constexpr auto kOutbound = json::table(
    field("type", &Outbound::Type), fieldOmit("agent_version", &Outbound::Agent),
    fieldOmit("telemetry", &Outbound::Telemetry), fieldOmit("player", &Outbound::Player),
    fieldOmit("command_id", &Outbound::CommandID), fieldOmit("status", &Outbound::Status),
    fieldOmit("result", &Outbound::Result), fieldOmit("png_base64", &Outbound::PNG),
    fieldOmit("logs", &Outbound::Logs));

// The writer remembers a failure instead of returning it from each call, so failed() has to be
// asked before the text is taken. Otherwise a record holding, say, a NaN temperature would be
// handed on as if it had been encoded.
template <typename T>
Result<std::string> encoded(const T& v) {
  json::Writer w;
  encode(w, v);
  if (w.failed()) return fail(Error("json: unsupported value"));
  return w.take();
}

}  // namespace

// The tables are private to this file, so other code reaches them only through these overloads. A
// new record needs its table, a decode, an encode and a toJSON here, plus the matching
// declarations in the header.
Done decode(const json::Node& n, Hardware& v) { return json::decodeRecord(n, v, kHardware); }
Done decode(const json::Node& n, Telemetry& v) { return json::decodeRecord(n, v, kTelemetry); }
Done decode(const json::Node& n, Player& v) { return json::decodeRecord(n, v, kPlayer); }
Done decode(const json::Node& n, DesiredState& v) { return json::decodeRecord(n, v, kDesiredState); }
Done decode(const json::Node& n, Command& v) { return json::decodeRecord(n, v, kCommand); }
Done decode(const json::Node& n, PairingStart& v) { return json::decodeRecord(n, v, kPairingStart); }
Done decode(const json::Node& n, ClaimAnswer& v) { return json::decodeRecord(n, v, kClaimAnswer); }
Done decode(const json::Node& n, Inbound& v) { return json::decodeRecord(n, v, kInbound); }
Done decode(const json::Node& n, Outbound& v) { return json::decodeRecord(n, v, kOutbound); }

void encode(json::Writer& w, const Hardware& v) { json::encodeRecord(w, v, kHardware); }
void encode(json::Writer& w, const Telemetry& v) { json::encodeRecord(w, v, kTelemetry); }
void encode(json::Writer& w, const Player& v) { json::encodeRecord(w, v, kPlayer); }
void encode(json::Writer& w, const DesiredState& v) { json::encodeRecord(w, v, kDesiredState); }
void encode(json::Writer& w, const Command& v) { json::encodeRecord(w, v, kCommand); }
void encode(json::Writer& w, const PairingStart& v) { json::encodeRecord(w, v, kPairingStart); }
void encode(json::Writer& w, const ClaimAnswer& v) { json::encodeRecord(w, v, kClaimAnswer); }
void encode(json::Writer& w, const Inbound& v) { json::encodeRecord(w, v, kInbound); }
void encode(json::Writer& w, const Outbound& v) { json::encodeRecord(w, v, kOutbound); }

// These overloads name each record because the template behind them is not visible outside this
// file.
Result<std::string> toJSON(const Hardware& v) { return encoded(v); }
Result<std::string> toJSON(const Telemetry& v) { return encoded(v); }
Result<std::string> toJSON(const Player& v) { return encoded(v); }
Result<std::string> toJSON(const DesiredState& v) { return encoded(v); }
Result<std::string> toJSON(const Command& v) { return encoded(v); }
Result<std::string> toJSON(const PairingStart& v) { return encoded(v); }
Result<std::string> toJSON(const ClaimAnswer& v) { return encoded(v); }
Result<std::string> toJSON(const Inbound& v) { return encoded(v); }
Result<std::string> toJSON(const Outbound& v) { return encoded(v); }

}  // namespace ztv::wire
