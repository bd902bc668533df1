// The JSON records exchanged with the control plane and the session envelopes, with their JSON
// forms; shared by the session, the store, the player and the telemetry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/json_raw.hpp"
#include "base/time.hpp"

namespace ztv::wire {

// A record that was just created is already complete: strings are empty and numbers are 0, and
// decoding keeps these defaults for keys that are missing.
struct Hardware {
  std::string Model;
  std::string Serial;
  std::string Arch;
  std::int64_t MemoryMB = 0;
  std::string Storage;
  bool operator==(const Hardware&) const = default;
};

// Equality compares the floating-point readings exactly, so the smallest change makes two records
// differ, and a NaN makes a record unequal even to itself. Code that sets members by name must
// follow the order in which they are declared here.
struct Telemetry {
  double CPUTempC = 0;
  double CPUPercent = 0;
  std::int64_t MemUsedMB = 0;
  std::int64_t MemTotalMB = 0;
  double DiskUsedGB = 0;
  double DiskTotalGB = 0;
  std::string WifiSSID;
  // 0 also stands for "no reading", because the key is left out of the JSON at 0.
  std::int64_t WifiRSSIDBm = 0;
  bool WifiCapable = false;
  bool SSHEnabled = false;
  bool SSHCapable = false;
  std::int64_t IPPrefix = 0;
  std::string Gateway;
  std::string Iface;
  bool OSUpdateCapable = false;
  std::int64_t OSPending = 0;
  bool OSRebootRequired = false;
  std::string OSKernel;
  std::string OSVersion;
  std::string ChromiumVersion;
  std::int64_t OSLastApply = 0;
  std::string OSLastResult;
  bool Ethernet = false;
  std::string IP;
  std::int64_t UptimeS = 0;
  bool Throttled = false;
  bool HDMIConnected = false;
  std::string HDMIMode;
  bool operator==(const Telemetry&) const = default;
};

// The player's status record (the player component itself lives in namespace player).
struct Player {
  std::string State;
  std::string URL;
  // An unset time is a real value that can be tested with isZero(); a JSON null decodes to it.
  Time Since;
  std::int64_t Restarts24h = 0;
  std::string LastError;
  std::int64_t StateVersion = 0;
  bool operator==(const Player&) const = default;
};

struct DesiredState {
  std::int64_t Version = 0;
  // Holds the JSON text as it was received, including its white space, and not a parsed value.
  json::Raw Content;
  json::Raw Settings;
  std::string Name;
  Time UpdatedAt;
  bool operator==(const DesiredState&) const = default;
};

struct Command {
  std::string ID;
  std::string Type;
  json::Raw Args;
  Time At;
  bool operator==(const Command&) const = default;
};

struct PairingStart {
  std::string Code;
  std::string PollToken;
  Time ExpiresAt;
  // Stays 0 when the answer does not name an interval, so the code that polls must allow for 0.
  std::int64_t PollInterval = 0;  // seconds
  bool operator==(const PairingStart&) const = default;
};

// This record and the two envelopes below have no equality operator, so they have to be compared
// member by member.
struct ClaimAnswer {
  std::string DeviceID;
  std::string DeviceToken;
};

// The demo worker fills this by position, type first, then state, then command, so a new or moved
// member has to keep that order or those places must change too.
struct Inbound {
  std::string Type;
  std::optional<wire::DesiredState> State;
  // The type is written with its namespace because the member has the same name, which would
  // otherwise change the meaning of Command inside this struct. The same holds for Telemetry and
  // Player below.
  std::optional<wire::Command> Command;
};

struct Outbound {
  std::string Type;
  std::string Agent;
  std::optional<wire::Telemetry> Telemetry;
  std::optional<wire::Player> Player;
  std::string CommandID;
  std::string Status;
  json::Raw Result;
  // Already base64 text: encoding writes it as it stands and does not convert image bytes.
  std::string PNG;
  std::string Logs;
};

// JSON forms. Each decode fails as a whole when a member has the wrong type.
Done decode(const json::Node& n, Hardware& v);
Done decode(const json::Node& n, Telemetry& v);
Done decode(const json::Node& n, Player& v);
Done decode(const json::Node& n, DesiredState& v);
Done decode(const json::Node& n, Command& v);
Done decode(const json::Node& n, PairingStart& v);
Done decode(const json::Node& n, ClaimAnswer& v);
Done decode(const json::Node& n, Inbound& v);
Done decode(const json::Node& n, Outbound& v);
// These return nothing. A value that cannot be written only marks the writer as failed, so a
// direct caller has to ask the writer before using its text.
void encode(json::Writer& w, const Hardware& v);
void encode(json::Writer& w, const Telemetry& v);
void encode(json::Writer& w, const Player& v);
void encode(json::Writer& w, const DesiredState& v);
void encode(json::Writer& w, const Command& v);
void encode(json::Writer& w, const PairingStart& v);
void encode(json::Writer& w, const ClaimAnswer& v);
void encode(json::Writer& w, const Inbound& v);
void encode(json::Writer& w, const Outbound& v);

// toJSON encodes a record compactly; fails when a value cannot be encoded (a non-finite float).
Result<std::string> toJSON(const Hardware& v);
Result<std::string> toJSON(const Telemetry& v);
Result<std::string> toJSON(const Player& v);
Result<std::string> toJSON(const DesiredState& v);
Result<std::string> toJSON(const Command& v);
Result<std::string> toJSON(const PairingStart& v);
Result<std::string> toJSON(const ClaimAnswer& v);
Result<std::string> toJSON(const Inbound& v);
Result<std::string> toJSON(const Outbound& v);

}  // namespace ztv::wire
