// The demo worker's in-memory bookkeeping: pairing attempts, claimed devices and their tokens,
// the desired state kept per device, and every message a device sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "wire/records.hpp"

namespace ztv::demo {

struct RegistryOptions {
  Duration codeTTL = std::chrono::minutes(10);
  std::int64_t pollIntervalS = 2;
};

// Errors of claim and expire, recognised by identity.
extern const Error ErrUnknownCode;    // "unknown code"
extern const Error ErrCodeExpired;    // "code expired"
extern const Error ErrCodeClaimed;    // "code already claimed"
extern const Error ErrUnknownDevice;  // "unknown device"

struct PendingCode {
  std::string code;
  Time createdAt;
  Time expiresAt;
  std::string request;  // the pairing request body as received
};

enum class PollOutcome { Pending, Claimed, Expired, Unknown };

struct PollAnswer {
  PollOutcome outcome = PollOutcome::Unknown;
  wire::ClaimAnswer claim;  // set when Claimed
};

struct Message {
  Time at;
  std::string text;
};

struct DeviceSummary {
  std::string deviceID;
  bool tokenValid = false;  // issued and neither revoked nor unpaired
  std::int64_t connections = 0;
  std::int64_t rejected = 0;  // handshakes refused while this device's token was presented
  std::int64_t messages = 0;
  std::int64_t desiredVersion = 0;
};

class Registry {
 public:
  explicit Registry(RegistryOptions opts);

  wire::PairingStart startPairing(std::string request, Time now);
  // A claimed attempt answers with the same credentials on every poll; the token becomes valid
  // for the session with the first such answer.
  PollAnswer poll(std::string_view pollToken, Time now);
  // Claims a pending code (letter case ignored) for a new device; returns its identifier.
  Result<std::string> claim(std::string_view code, Time now);
  Done expire(std::string_view code);
  std::vector<PendingCode> pendingCodes(Time now) const;

  // The device whose valid token this is, or none.
  std::optional<std::string> deviceForToken(std::string_view token) const;
  // Invalidates the device's token: later handshakes with it are refused.
  Done revoke(std::string_view deviceID);
  bool known(std::string_view deviceID) const;

  void recordConnection(std::string_view deviceID);
  void recordRejected(std::string_view token);
  void recordMessage(std::string_view deviceID, Message m);
  std::vector<Message> messages(std::string_view deviceID) const;

  // Keeps ds as the device's desired state. With autoVersion its version becomes one above the
  // version kept before. Returns the record as kept.
  Result<wire::DesiredState> setDesired(std::string_view deviceID, wire::DesiredState ds, bool autoVersion);
  std::optional<wire::DesiredState> desired(std::string_view deviceID) const;

  std::vector<DeviceSummary> devices() const;

 private:
  struct Attempt {
    PendingCode info;
    std::string pollToken;
    bool expired = false;
    std::string deviceID;  // set once claimed
  };
  struct Device {
    std::string token;
    bool issued = false;   // the poll has handed the token out
    bool revoked = false;
    std::int64_t connections = 0;
    std::int64_t rejected = 0;
    std::vector<Message> messages;
    std::optional<wire::DesiredState> desired;
  };

  Attempt* findCode(std::string_view code);
  bool isExpired(const Attempt& a, Time now) const;

  RegistryOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, Attempt, std::less<>> attempts_;  // by poll token
  std::map<std::string, Device, std::less<>> devices_;    // by device id
};

}  // namespace ztv::demo
