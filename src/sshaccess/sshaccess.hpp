// The SSH access manager: opens SSH access for a public key pasted into the portal, lists and
// removes such keys and reads the service's state, through the SSH helper. Keys and fingerprints
// are checked strictly before any helper runs and travel on standard input only.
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

namespace ztv::sshaccess {

struct Key {
  std::string Fingerprint;
  std::string Type;
  std::string Comment;
  bool operator==(const Key&) const = default;
};

struct AccessStatus {
  bool Enabled = false;
  bool Active = false;
  std::int64_t Keys = 0;
  std::int64_t PortalKeys = 0;
  bool PasswordAuth = false;
  std::string User;
  std::int64_t Port = 0;
  std::vector<std::string> Features;
  std::vector<Key> PortalKeyList;
  bool operator==(const AccessStatus&) const = default;
};

void encode(json::Writer& w, const Key& k);
void encode(json::Writer& w, const AccessStatus& s);

// The trimmed key when it is one OpenSSH public key line of an accepted type.
Result<std::string> ValidPublicKey(std::string_view text);
struct KeyFingerprint {
  std::string Fingerprint, Type, Comment;
};
// "SHA256:" and the unpadded base64 of the SHA-256 of the key's decoded blob, as OpenSSH shows it.
Result<KeyFingerprint> Fingerprint(std::string_view text);
Result<std::string> ValidFingerprint(std::string_view text);
// The helper's key=value answer; unknown lines are skipped, numbers that do not parse are 0.
AccessStatus ParseStatus(std::string_view text);

class Manager {
 public:
  // helpers makes the privileged calls; its development stand-in gets this manager's pretend helper,
  // which keeps a key list of its own. stop is the agent's stop context: it also ends the probe's
  // background attempts. cmd is the helper's path (tests point it elsewhere).
  Manager(std::shared_ptr<Helpers> helpers, Logger log, Context stop, std::string cmd = std::string(helper::kSsh));

  Result<AccessStatus> Status(const Context& ctx);
  Result<AccessStatus> Enable(const Context& ctx, const std::string& publicKey);
  Result<AccessStatus> Disable(const Context& ctx);
  Result<AccessStatus> Remove(const Context& ctx, const std::string& fingerprint);
  // Whether the SSH service runs; every failure, a time-out included, is false.
  bool Active(const Context& ctx);
  bool Capable();

  const std::string Cmd;
  const Logger Log;

 private:
  Result<AccessStatus> call(const Context& ctx, const HelperVerb& row, std::optional<std::string> input = std::nullopt) const;

  std::shared_ptr<const Helpers> helpers;
  std::shared_ptr<probe::Probe> probe;
};

}  // namespace ztv::sshaccess
