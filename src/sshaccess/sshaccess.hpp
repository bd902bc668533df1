// The SSH access manager: opens SSH access for a public key pasted into the portal, lists and
// removes such keys and reads the service's state, through the SSH helper. Keys and fingerprints
// are checked strictly before any helper runs and travel on standard input only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "probe/probe.hpp"

namespace ztv::sshaccess {

struct Key {
  std::string Fingerprint;
  std::string Type;
  std::string Comment;
  bool operator==(const Key&) const = default;
};

struct Status {
  bool Enabled = false;
  bool Active = false;
  std::int64_t Keys = 0;
  std::int64_t PortalKeys = 0;
  bool PasswordAuth = false;
  std::string User;
  std::int64_t Port = 0;
  std::vector<std::string> Features;
  std::vector<Key> PortalKeyList;
  bool operator==(const Status&) const = default;
};

void encode(json::Writer& w, const Key& k);
void encode(json::Writer& w, const Status& s);

// The trimmed key when it is one OpenSSH public key line of an accepted type.
Result<std::string> ValidPublicKey(std::string_view text);
struct KeyFingerprint {
  std::string Fingerprint, Type, Comment;
};
// "SHA256:" and the unpadded base64 of the SHA-256 of the key's decoded blob, as OpenSSH shows it.
Result<KeyFingerprint> Fingerprint(std::string_view text);
Result<std::string> ValidFingerprint(std::string_view text);
// The helper's key=value answer; unknown lines are skipped, numbers that do not parse are 0.
Status ParseStatus(std::string_view text);

class Manager {
 public:
  // stop is the agent's stop context: it also ends the probe's background attempts.
  // cmd is the helper's path (tests point it elsewhere).
  Manager(bool dev, Logger log, Context stop,
          std::string cmd = "/usr/local/bin/zentrova-ssh");

  Result<sshaccess::Status> Status(const Context& ctx);
  Result<sshaccess::Status> Enable(const Context& ctx, const std::string& publicKey);
  Result<sshaccess::Status> Disable(const Context& ctx);
  Result<sshaccess::Status> Remove(const Context& ctx, const std::string& fingerprint);
  // Whether the SSH service runs; every failure, a time-out included, is false.
  bool Active(const Context& ctx);
  bool Capable();

  const bool Dev;
  const std::string Cmd;
  const Logger Log;

 private:
  Result<sshaccess::Status> call(const Context& ctx, std::optional<std::string> input, Duration timeout,
                                 std::string verb) const;
  sshaccess::Status devStatus() const;  // under devMu
  bool hasDevKey(const std::string& fingerprint) const;  // under devMu

  std::shared_ptr<probe::Probe> probe;
  std::mutex devMu;  // guards the pretend state of development mode
  bool devOn = false;
  std::vector<Key> devKeys;
};

}  // namespace ztv::sshaccess
