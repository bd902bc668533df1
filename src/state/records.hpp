// The decoded desired state: content items, schedules, the content payload and display settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/json_raw.hpp"
#include "state/policy.hpp"

namespace ztv::state {

// Plain value records for what a display shows and how it is set up, with decode and encode
// overloads that carry them from and to JSON. A Payload holds an optional fallback Content and a
// list of Schedules, each with a Content of its own, while Settings stands apart. The defaulted
// comparisons call two records equal only when every member is, the raw Config included.
struct Content {
  std::string ID;
  std::string Name;
  std::string Type;  // "image", "video", "message", "website", "slideshow"
  json::Raw Config;  // kept as received
  bool operator==(const Content&) const = default;
};

struct Schedule {
  std::string ID;
  std::string Name;
  std::vector<std::int64_t> Days;  // 0 = Sunday .. 6 = Saturday; empty = every day
  std::string StartTime;           // "HH:MM"
  std::string EndTime;
  std::string Timezone;  // IANA; empty = UTC
  // Higher wins; a negative value still beats the default content.
  std::int64_t Priority = 0;
  state::Content Content;
  bool operator==(const Schedule&) const = default;
};

struct Payload {
  std::optional<state::Content> Default;
  std::vector<Schedule> Schedules;
  std::string Source;
  bool operator==(const Payload&) const = default;
};

struct Settings {
  std::int64_t Rotation = 0;
  std::int64_t RefreshSeconds = 0;
  std::string ScreenOn;
  std::string ScreenOff;
  std::string Timezone;
  bool HideCursor = false;
  bool KioskLock = false;
  std::int64_t Volume = 0;
  // Absent is not the same as a policy with empty members: only a present one is written.
  std::optional<Policy> OSUpdates;
  std::string WifiCountry;
  bool operator==(const Settings&) const = default;
};

Done decode(const json::Node& n, Content& v);
Done decode(const json::Node& n, Schedule& v);
Done decode(const json::Node& n, Payload& v);
Done decode(const json::Node& n, Settings& v);
void encode(json::Writer& w, const Content& v);
void encode(json::Writer& w, const Schedule& v);
void encode(json::Writer& w, const Payload& v);
void encode(json::Writer& w, const Settings& v);

}  // namespace ztv::state
