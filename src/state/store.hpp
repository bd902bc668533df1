// The desired state the agent obeys: accepted by version, kept in state.json across restarts,
// and asked which content is live and whether the screen should be on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/time.hpp"
#include "state/records.hpp"
#include "state/schedule.hpp"
#include "wire/records.hpp"

namespace ztv::state {

class Store {
 public:
  // Loads stateDir/state.json when it holds a desired state; otherwise the store starts empty.
  static std::unique_ptr<Store> Open(const std::string& stateDir);

  // Takes ds when its version is above the current one (any version while the store is empty).
  // Returns false, changing nothing, for a stale or repeated state. The state reaches state.json
  // at the next Save, so a caller can act on it before the disk has it.
  bool Accept(wire::DesiredState ds);
  // Writes the newest accepted state that is not on disk yet, if any; older ones are skipped.
  // Two saves reach the disk in the order they were called.
  void Save();
  // Accept and Save in one.
  bool Set(const wire::DesiredState& ds);
  // Forgets the desired state and the name, as on a device that was never paired, and saves that
  // empty state. The version goes back to 0, so the next state is taken whatever its version:
  // a new pairing may number its states from 1 again, and a version at the top of the range
  // leaves nothing above it.
  void Clear(Time at);

  std::string Name() const;
  std::int64_t Version() const;
  state::Settings Settings() const;
  // The stored content: the default and every schedule. Shared, not copied: a state may be big.
  std::shared_ptr<const Payload> Contents() const;

  struct Live {
    std::optional<Content> content;
    std::string source;  // "schedule:<name>", the payload's source, or "none"
  };
  Live Active(std::chrono::system_clock::time_point now) const;
  bool ScreenShouldBeOn(std::chrono::system_clock::time_point now) const;

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  bool apply(const wire::DesiredState& ds);
  void save(const wire::DesiredState& ds) const;

  std::mutex fileMu_;  // taken before mu_, held across the write
  mutable std::shared_mutex mu_;
  std::optional<wire::DesiredState> unsaved_;
  std::string name_;
  const std::string path_;
  std::int64_t version_ = 0;
  std::shared_ptr<const Payload> payload_ = std::make_shared<const Payload>();
  state::Settings setting_;
  Time updated_;
};

}  // namespace ztv::state
