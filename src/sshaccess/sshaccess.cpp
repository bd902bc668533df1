// The SSH access manager: key checks, fingerprints, helper calls, the parser of the helper's
// key=value answer and the pretend key list of development mode.
#include "sshaccess/sshaccess.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/base64.hpp"
#include "base/json_table.hpp"
#include "base/process_helper.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "helper/answer.hpp"

namespace ztv::sshaccess {

using namespace std::chrono_literals;

namespace {

// Checks SSH keys and fingerprints, passes them to a helper program and turns its text answer into
// an AccessStatus. Enable and Remove validate their input first and send the trimmed form; these
// two, Status and Disable then go through Manager::call, which ends in ParseStatus. PretendHelper
// answers in the same text form, so development mode takes the same path through the parser. Its
// key list and on/off flag are shared by the two pretend answers that the Manager constructor
// registers, which must happen before the probe is built.
constexpr std::array<std::string_view, 7> kKeyTypes = {
    "ssh-ed25519",         "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"};

// Padding is left out on purpose: ValidPublicKey handles '=' separately, and ValidFingerprint
// accepts none.
bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Decodes standard base64 whose padding has been removed.
Result<std::string> decodeUnpadded(std::string_view text) {
  // One character left over carries only 6 bits, less than a byte, so no padding could complete
  // it.
  if (text.size() % 4 == 1) return fail("bad length");
  std::string padded(text);
  // The outer remainder keeps a full group from gaining four signs: 43 characters get one '=', 44
  // get none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  return base64Decode(padded);
}

// Whether the SSH service runs: not a privileged call, the service's state is anybody's to read.
constexpr HelperVerb kServiceCheck{"systemctl", "is-active", 3s};

// A digest of 32 bytes encodes to 44 characters ending in one '='; trimming it leaves the 43 that
// ValidFingerprint expects.
std::string sha256Base64(std::string_view bytes) { return trimRight(base64Encode(sha256(bytes)), '='); }

}  // namespace

namespace {

constexpr auto kKey = json::table(json::field("fingerprint", &Key::Fingerprint), json::field("key_type", &Key::Type),
                                  json::fieldOmit("comment", &Key::Comment));
constexpr auto kStatus = json::table(
    json::field("enabled", &AccessStatus::Enabled), json::field("active", &AccessStatus::Active),
    json::field("keys", &AccessStatus::Keys), json::field("portal_keys", &AccessStatus::PortalKeys),
    json::field("password_auth", &AccessStatus::PasswordAuth), json::field("user", &AccessStatus::User),
    json::field("port", &AccessStatus::Port), json::fieldOmit("features", &AccessStatus::Features),
    json::fieldOmit("portal_key_list", &AccessStatus::PortalKeyList));

}  // namespace

void encode(json::Writer& w, const Key& k) { json::encodeRecord(w, k, kKey); }
void encode(json::Writer& w, const AccessStatus& s) { json::encodeRecord(w, s, kStatus); }

Result<std::string> ValidPublicKey(std::string_view text) {
  std::string_view key = trimSpace(text);
  if (key.empty()) return fail("no public key given");
  // The explicit length 3 keeps the NUL in the searched set; without it the literal would end
  // there. The size is measured after trimming, so surrounding white space does not count.
  if (key.size() > 4096 || key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail("the key must be a single line of at most 4096 characters");
  }
  const Error notOpenSSH("not an OpenSSH public key (ssh-ed25519, ecdsa or ssh-rsa)");
  auto space = key.find(' ');
  if (space == std::string_view::npos) return fail(notOpenSSH);
  std::string_view type = key.substr(0, space);
  if (std::find(kKeyTypes.begin(), kKeyTypes.end(), type) == kKeyTypes.end()) return fail(notOpenSSH);
  std::string_view rest = key.substr(space + 1);
  std::size_t i = 0;
  while (i < rest.size() && base64Char(rest[i])) ++i;
  // Exactly one space may separate type and key data: with two, the data would begin with a space
  // and nothing is matched here.
  if (i == 0) return fail(notOpenSSH);
  std::size_t pads = 0;
  while (i < rest.size() && rest[i] == '=' && pads < 3) ++i, ++pads;
  std::string_view blob = rest.substr(0, i);
  // After the base64 part: nothing, or one space and a comment (line breaks are refused above).
  if (i < rest.size() && rest[i] != ' ') return fail(notOpenSSH);
  if (type == "ssh-rsa" && blob.size() < 256) return fail("ssh-rsa keys must be at least 2048 bits");
  return std::string(key);
}

Result<KeyFingerprint> Fingerprint(std::string_view text) {
  auto key = ValidPublicKey(text);
  if (!key) return fail(key.error());
  // ValidPublicKey has ensured a type and at least one base64 character after it, so the first two
  // parts exist.
  auto parts = splitWords(*key);
  std::string_view blob = parts[1];
  while (!blob.empty() && blob.back() == '=') blob.remove_suffix(1);
  // Padding is stripped and then rebuilt from the length, so a key pasted with or without its '='
  // gives the same fingerprint.
  auto bytes = decodeUnpadded(blob);
  if (!bytes) return fail("the key's base64 part does not decode");
  KeyFingerprint f{.Fingerprint = "SHA256:" + sha256Base64(*bytes), .Type = std::string(parts[0])};
  // The comment's words are joined again with single spaces, so its original spacing is not kept.
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) f.Comment += ' ';
    f.Comment += parts[i];
  }
  return f;
}

Result<std::string> ValidFingerprint(std::string_view text) {
  std::string_view f = trimSpace(text);
  // The length test comes first, so that skipping the 7 characters of the prefix stays within the
  // text.
  bool ok = f.size() == 7 + 43 && f.starts_with("SHA256:") && std::all_of(f.begin() + 7, f.end(), base64Char);
  if (!ok) return fail("not a SHA256 key fingerprint");
  return std::string(f);
}

namespace {

// A "key" line: fingerprint, type and the rest as comment; none with fewer than two parts.
std::optional<Key> portalKey(std::string_view value) {
  std::string_view v = trimSpace(value);
  auto first = v.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  Key k{.Fingerprint = std::string(v.substr(0, first))};
  std::string_view after = v.substr(first + 1);
  auto second = after.find(' ');
  // Without a second space `second` is npos and substr takes all that is left: "F ssh-rsa" gives
  // the type and an empty comment, "F ssh-rsa my laptop" gives the comment "my laptop".
  k.Type = after.substr(0, second);
  if (second != std::string_view::npos) k.Comment = trimSpace(after.substr(second + 1));
  return k;
}

}  // namespace

// Parsing cannot report an error: a field the answer does not name keeps its default. When a name
// is repeated, the last value wins for single fields, while features and keys add up.
AccessStatus ParseStatus(std::string_view text) {
  AccessStatus st;
  helper::forEachPair(text, helper::LineTrim::space, [&](std::string_view key, std::string_view value) {
    if (key == "enabled") st.Enabled = value == "1";
    else if (key == "active") st.Active = value == "1";
    else if (key == "password_auth") st.PasswordAuth = value == "1";
    else if (key == "keys") st.Keys = integerOrZero(value);
    else if (key == "portal_keys") st.PortalKeys = integerOrZero(value);
    else if (key == "port") st.Port = integerOrZero(value);
    else if (key == "user") st.User = value;
    else if (key == "features") {
      // Empty parts are dropped, so "list, ,remove" gives two features. A value without a comma is
      // taken whole in the first pass, which is also the last.
      while (true) {
        auto comma = value.find(',');
        std::string_view part = trimSpace(value.substr(0, comma));
        if (!part.empty()) st.Features.emplace_back(part);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    } else if (key == "key") {
      if (auto k = portalKey(value)) st.PortalKeyList.push_back(std::move(*k));
    }
  });
  return st;
}

// The SSH helper of development mode: a key list of its own, answered in the helper's key=value
// form, and the service "running" while SSH is on.
class PretendHelper {
 public:
  explicit PretendHelper(Logger log) : log_(std::move(log)) {}

  // Applies the verb and answers with the state after it. A verb not handled here, such as a
  // status query, changes nothing and just gets the current state. The lock is held throughout, so
  // the answer matches the change just made.
  Result<std::string> answer(const HelperCall& call) {
    const std::string& verb = call.args.at(0);
    std::lock_guard lk(mu_);
    if (verb == "enable") {
      // A call without a secret becomes empty text, which Fingerprint refuses before any state
      // changes.
      auto f = Fingerprint(call.secret.value_or(""));
      if (!f) return fail(f.error());
      log_.info("dev: would enable ssh", {{"key_type", f->Type}, {"fingerprint", f->Fingerprint}});
      on_ = true;
      // Enabling a key twice keeps one entry, with the comment it was first given.
      if (!has(f->Fingerprint)) keys_.push_back(Key{f->Fingerprint, f->Type, f->Comment});
    } else if (verb == "disable") {
      log_.info("dev: would disable ssh");
      on_ = false;
      keys_.clear();
    } else if (verb == "remove") {
      // value_or returns a temporary; binding it to a const reference keeps it alive to the end of
      // this block.
      const std::string& f = call.secret.value_or("");
      if (!has(f)) return fail("no portal key with fingerprint " + f);
      log_.info("dev: would remove ssh key", {{"fingerprint", f}});
      // SSH stays on even when the last key goes; only "disable" turns it off.
      std::erase_if(keys_, [&](const Key& k) { return k.Fingerprint == f; });
    }
    return statusText();
  }

  bool active() {
    std::lock_guard lk(mu_);
    return on_;
  }

 private:
  // Takes no lock itself: the caller must hold `mu_`, which is not recursive. The same goes for
  // statusText.
  bool has(const std::string& fingerprint) const {
    return std::any_of(keys_.begin(), keys_.end(), [&](const Key& k) { return k.Fingerprint == fingerprint; });
  }
  // One flag and one list feed several fields: after a first enable the text says enabled=1,
  // active=1, keys=1, portal_keys=1 and password_auth=0.
  std::string statusText() const {
    std::string n = std::to_string(keys_.size());
    std::string text = std::string("enabled=") + (on_ ? "1" : "0") + "\nactive=" + (on_ ? "1" : "0") + "\nkeys=" + n +
                       "\nportal_keys=" + n + "\npassword_auth=" + (on_ ? "0" : "1") +
                       "\nuser=admin\nport=22\nfeatures=list,remove\n";
    for (const auto& k : keys_) text += "key=" + k.Fingerprint + " " + k.Type + " " + k.Comment + "\n";
    return text;
  }

  Logger log_;
  std::mutex mu_;
  bool on_ = false;
  std::vector<Key> keys_;
};

Manager::Manager(std::shared_ptr<Helpers> calls, Logger log, Context stop, std::string cmd)
    : Cmd(std::move(cmd)), Log(std::move(log)), helpers(calls) {
  // Both callbacks share ownership of this object, so it lives as long as either of them, even
  // past the manager.
  auto pretend = std::make_shared<PretendHelper>(Log);
  calls->pretend(Cmd, [pretend](const Context&, const HelperCall& call) { return pretend->answer(call); });
  // The service's state is read without rights; the stand-in answers it from its own.
  // Other questions to systemctl are not this pretend's to answer.
  calls->pretend(std::string(kServiceCheck.program), [pretend](const Context&, const HelperCall& call) -> Result<std::string> {
    if (call.args.empty() || call.args.front() != kServiceCheck.verb) return fail("exit status 1");
    if (pretend->active()) return std::string();
    // systemctl's is-active exits with 3 for a unit that is not running.
    return fail("exit status 3");
  });
  // Must follow the registrations above: helperProbe asks the back-end right away whether it
  // answers for Cmd, and a pretend helper added later would not make the probe usable from the
  // start.
  probe = probe::helperProbe("ssh helper", helpers, helper::kSshUsable, Cmd, 30s, 60s, Log, std::move(stop));
}

// Does not wait: until an attempt has succeeded it returns false, and asking is what starts the
// attempt, so the caller has to ask again.
bool Manager::Capable() { return probe->Value(); }

Result<AccessStatus> Manager::call(const Context& ctx, const HelperVerb& row, std::optional<std::string> input) const {
  auto out = helpers->call(ctx, HelperCall::of(row, {}, std::move(input), Cmd));
  if (!out) return fail(out.error());
  return ParseStatus(*out);
}

Result<AccessStatus> Manager::Status(const Context& ctx) { return call(ctx, helper::kSshStatus); }

Result<AccessStatus> Manager::Enable(const Context& ctx, const std::string& publicKey) {
  auto key = ValidPublicKey(publicKey);
  if (!key) return fail(key.error());
  // Sends the trimmed key, not the caller's text, as the call's input.
  return call(ctx, helper::kSshEnable, *key);
}

Result<AccessStatus> Manager::Disable(const Context& ctx) { return call(ctx, helper::kSshDisable); }

Result<AccessStatus> Manager::Remove(const Context& ctx, const std::string& fingerprint) {
  auto f = ValidFingerprint(fingerprint);
  if (!f) return fail(f.error());
  return call(ctx, helper::kSshRemove, *f);
}

bool Manager::Active(const Context& ctx) {
  // Names no program of its own, unlike `call`, so the row's systemctl is run rather than Cmd.
  return helpers->check(ctx, HelperCall::of(kServiceCheck, {"--quiet", "ssh.service"})).has_value();
}

}  // namespace ztv::sshaccess
