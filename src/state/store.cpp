// The state store: version rules, lenient decoding of content and settings, and the atomic
// state.json that a restarted agent shows before it reaches the control plane again.
#include "state/store.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/fs.hpp"
#include "base/json_decode.hpp"
#include "base/json_write.hpp"

namespace ztv::state {

namespace {

constexpr mode_t kDirMode = 0750;
// Owner only: content configurations may carry website credentials.
constexpr mode_t kFileMode = 0600;

// Decodes as much of the text as fits the record. Text that is not JSON leaves it at its zero
// value; a member of the wrong type stays zero while the others are taken.
template <typename T>
T lenient(const json::Raw& raw) {
  T out{};
  (void)json::decodeRaw(raw, out);
  return out;
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& stateDir) {
  std::unique_ptr<Store> s(new Store(fs::join(stateDir, "state.json")));
  auto bytes = fs::readFile(s->path_);
  if (!bytes) return s;
  auto node = json::parseOwned(std::move(*bytes));
  if (!node) return s;
  wire::DesiredState ds;
  if (!wire::decode(*node, ds)) return s;
  (void)s->apply(ds);  // always taken: a fresh store has version 0
  return s;
}

bool Store::Accept(wire::DesiredState ds) {
  std::unique_lock lock(mu_);
  if (!apply(ds)) return false;
  unsaved_ = std::move(ds);
  return true;
}

void Store::Save() {
  // The file lock is taken before the newest state is, so a later save always writes later; the
  // readers of the state never wait for the disk.
  std::lock_guard file(fileMu_);
  std::optional<wire::DesiredState> ds;
  {
    std::unique_lock lock(mu_);
    ds = std::exchange(unsaved_, std::nullopt);
  }
  if (ds) save(*ds);
}

bool Store::Set(const wire::DesiredState& ds) {
  if (!Accept(ds)) return false;
  Save();
  return true;
}

void Store::Clear(Time at) {
  wire::DesiredState empty{.Version = 0,
                            .Content = {R"({"default":null,"schedules":[],"source":"none"})"},
                            .Settings = {"{}"},
                            .UpdatedAt = at};
  // Written at once, and nothing accepted before may be written after it: the previous owner's
  // content must not come back from the disk.
  std::lock_guard file(fileMu_);
  {
    std::unique_lock lock(mu_);
    version_ = 0;
    name_.clear();
    (void)apply(empty);
    unsaved_.reset();
  }
  save(empty);
}

bool Store::apply(const wire::DesiredState& ds) {
  if (version_ != 0 && version_ >= ds.Version) return false;
  auto payload = std::make_shared<const Payload>(lenient<Payload>(ds.Content));
  state::Settings settings = lenient<state::Settings>(ds.Settings);
  version_ = ds.Version;
  payload_ = std::move(payload);
  setting_ = std::move(settings);
  updated_ = ds.UpdatedAt;
  if (!ds.Name.empty()) name_ = ds.Name;
  return true;
}

// Saving is best effort: the running agent already uses the new state, and a failed write leaves
// the previous file, which is what a restart loads.
void Store::save(const wire::DesiredState& ds) const {
  // Raw members that are not JSON would make a file that no restart can load; keeping the
  // previous file is better than replacing it with that. Members read from a message are
  // known to be JSON without reading them again.
  for (const json::Raw* raw : {&ds.Content, &ds.Settings}) {
    if (!raw->empty() && !raw->read()) return;
  }
  // Big members are written from where they lie rather than copied into one text first: a big
  // state costs no second copy of itself.
  auto w = json::Writer::referring();
  wire::encode(w, ds);
  if (w.failed() || !fs::mkdirAll(fs::dirName(path_), kDirMode)) return;
  (void)fs::writeAtomic(path_, w.pieces(), kFileMode);
}

std::string Store::Name() const {
  std::shared_lock lock(mu_);
  return name_;
}

std::int64_t Store::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

std::shared_ptr<const Payload> Store::Contents() const {
  std::shared_lock lock(mu_);
  return payload_;
}

state::Settings Store::Settings() const {
  std::shared_lock lock(mu_);
  return setting_;
}

Store::Live Store::Active(std::chrono::system_clock::time_point now) const {
  std::shared_lock lock(mu_);
  std::vector<const Schedule*> live;
  for (const auto& s : payload_->Schedules) {
    if (scheduleLive(now, s)) live.push_back(&s);
  }
  if (!live.empty()) {
    // Stable, so among equal priorities the schedule listed first wins.
    std::stable_sort(live.begin(), live.end(),
                     [](const Schedule* a, const Schedule* b) { return a->Priority > b->Priority; });
    return Live{live.front()->Content, "schedule:" + live.front()->Name};
  }
  if (payload_->Default) return Live{payload_->Default, payload_->Source};
  return Live{std::nullopt, "none"};
}

bool Store::ScreenShouldBeOn(std::chrono::system_clock::time_point now) const {
  state::Settings settings = Settings();
  return screenHoursOn(now, settings);
}

}  // namespace ztv::state
