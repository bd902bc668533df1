// Pairing attempts, devices and their messages, all under one lock; no I/O happens here.
#include "registry.hpp"

#include "base/strings.hpp"
#include "random.hpp"

namespace ztv::demo {

const Error ErrUnknownCode("unknown code");
const Error ErrCodeExpired("code expired");
const Error ErrCodeClaimed("code already claimed");
const Error ErrUnknownDevice("unknown device");

namespace {
constexpr std::size_t kCodeLength = 6;

// The cast drops any fraction finer than the system clock's tick.
Time plus(Time t, Duration d) {
  return Time::fromSys(t.sys() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}
}  // namespace

Registry::Registry(RegistryOptions opts) : opts_(opts) {}

// The expiry instant already counts as expired: with a lifetime of 60 s a code is live at second
// 59 and dead at second 60. The flag set by expire wins whatever the time.
bool Registry::isExpired(const Attempt& a, Time now) const {
  return a.expired || now.sys() >= a.info.expiresAt.sys();
}

// The caller must hold mu_, and the pointer leads into attempts_, so it is for use under that same
// lock. The map is keyed by poll token, hence the scan. Typed input is trimmed and upper-cased
// first: " abc234 " finds ABC234.
Registry::Attempt* Registry::findCode(std::string_view code) {
  const std::string want = toUpper(trimSpace(code));
  for (auto& [token, a] : attempts_) {
    if (a.info.code == want) return &a;
  }
  return nullptr;
}

wire::PairingStart Registry::startPairing(std::string request, Time now) {
  std::lock_guard lock(mu_);
  std::string code;
  do {
    code = randomCode(kCodeLength);
  } while (findCode(code) != nullptr);  // codes stay unique for the life of the worker
  Attempt a;
  a.info = PendingCode{code, now, plus(now, opts_.codeTTL), std::move(request)};
  a.pollToken = randomHex(24);
  // Built before the attempt is moved into the map, since its strings are gone from a afterwards.
  wire::PairingStart ps{a.info.code, a.pollToken, a.info.expiresAt, opts_.pollIntervalS};
  // The pair builds its key before its value, so the token is copied before a is moved from.
  attempts_.emplace(a.pollToken, std::move(a));
  return ps;
}

PollAnswer Registry::poll(std::string_view pollToken, Time now) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(pollToken);
  if (it == attempts_.end()) return {PollOutcome::Unknown, {}};
  Attempt& a = it->second;
  // The claim is looked at before the expiry, so a device that polls late still gets its
  // credentials.
  if (a.deviceID.empty()) {
    return {isExpired(a, now) ? PollOutcome::Expired : PollOutcome::Pending, {}};
  }
  // The entry exists already: claim inserts the device before it sets deviceID, and devices are
  // not erased.
  Device& d = devices_[a.deviceID];
  // From here on deviceForToken accepts the token.
  d.issued = true;
  return {PollOutcome::Claimed, wire::ClaimAnswer{a.deviceID, d.token}};
}

// Lookup, checks and the new device share one lock, so two claims of the same code cannot both
// succeed. A claimed code reports that it is claimed even after its expiry time, because that
// check comes first.
Result<std::string> Registry::claim(std::string_view code, Time now) {
  std::lock_guard lock(mu_);
  Attempt* a = findCode(code);
  if (a == nullptr) return fail(ErrUnknownCode);
  if (!a->deviceID.empty()) return fail(ErrCodeClaimed);
  if (isExpired(*a, now)) return fail(ErrCodeExpired);
  std::string id;
  do {
    id = "dev_" + randomHex(8);
  } while (devices_.contains(id));
  Device d;
  // 32 random bytes, so 64 hex digits.
  d.token = randomHex(32);
  devices_.emplace(id, std::move(d));
  // Marks the attempt as claimed; the next poll returns the device's credentials instead of
  // Pending.
  a->deviceID = id;
  return id;
}

// Expiring a code twice, or after its time has run out, succeeds; only a claimed code is refused.
Done Registry::expire(std::string_view code) {
  std::lock_guard lock(mu_);
  Attempt* a = findCode(code);
  if (a == nullptr) return fail(ErrUnknownCode);
  if (!a->deviceID.empty()) return fail(ErrCodeClaimed);
  a->expired = true;
  return {};
}

// The order follows the random poll tokens, not the time of creation.
std::vector<PendingCode> Registry::pendingCodes(Time now) const {
  std::lock_guard lock(mu_);
  std::vector<PendingCode> out;
  for (const auto& [token, a] : attempts_) {
    if (a.deviceID.empty() && !isExpired(a, now)) out.push_back(a.info);
  }
  return out;
}

std::optional<std::string> Registry::deviceForToken(std::string_view token) const {
  std::lock_guard lock(mu_);
  // An empty token is turned away before the comparison with stored ones.
  if (token.empty()) return std::nullopt;
  for (const auto& [id, d] : devices_) {
    if (d.issued && !d.revoked && d.token == token) return id;
  }
  return std::nullopt;
}

// Only sets a flag: the device keeps its record, messages and counters, and a second call succeeds
// as well.
Done Registry::revoke(std::string_view deviceID) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return fail(ErrUnknownDevice);
  it->second.revoked = true;
  return {};
}

bool Registry::known(std::string_view deviceID) const {
  std::lock_guard lock(mu_);
  return devices_.find(deviceID) != devices_.end();
}

void Registry::recordConnection(std::string_view deviceID) {
  std::lock_guard lock(mu_);
  // Uses find rather than the index operator, which would create a device for an unknown id.
  if (auto it = devices_.find(deviceID); it != devices_.end()) ++it->second.connections;
}

// Matches tokens that are revoked or not yet issued too, since those are the ones a handshake is
// refused for.
void Registry::recordRejected(std::string_view token) {
  std::lock_guard lock(mu_);
  if (token.empty()) return;
  for (auto& [id, d] : devices_) {
    if (d.token == token) ++d.rejected;
  }
}

void Registry::recordMessage(std::string_view deviceID, Message m) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(deviceID); it != devices_.end()) it->second.messages.push_back(std::move(m));
}

std::vector<Message> Registry::messages(std::string_view deviceID) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(deviceID);
  return it == devices_.end() ? std::vector<Message>{} : it->second.messages;
}

Result<wire::DesiredState> Registry::setDesired(std::string_view deviceID, wire::DesiredState ds, bool autoVersion) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return fail(ErrUnknownDevice);
  // With nothing kept yet the version becomes 1; after a kept version 10 it becomes 11, whatever
  // ds carried in. Without autoVersion the caller's number is stored as given, even if it is
  // lower.
  if (autoVersion) ds.Version = (it->second.desired ? it->second.desired->Version : 0) + 1;
  it->second.desired = ds;
  return ds;
}

// Empty both for an unknown device and for one that has no state yet.
std::optional<wire::DesiredState> Registry::desired(std::string_view deviceID) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(deviceID);
  return it == devices_.end() ? std::nullopt : it->second.desired;
}

std::vector<DeviceSummary> Registry::devices() const {
  std::lock_guard lock(mu_);
  std::vector<DeviceSummary> out;
  for (const auto& [id, d] : devices_) {
    // The token counts as valid under the same condition that deviceForToken applies.
    out.push_back(DeviceSummary{id, d.issued && !d.revoked, d.connections, d.rejected,
                                static_cast<std::int64_t>(d.messages.size()),
                                d.desired ? d.desired->Version : 0});
  }
  return out;
}

}  // namespace ztv::demo
