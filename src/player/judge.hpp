// Whether the screen shows what it should: a small captured frame summarised, and the judgement of
// one screen check from what was seen and what the content is. Pure functions, no browser, so the
// rules are tested with tables of frames and readings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ztv::player {

// One frame reduced to what the judgement needs.
struct FrameSummary {
  double dominant = 0;       // share of the most common colour after coarse quantisation, 0..1
  std::uint64_t digest = 0;  // of the quantised pixels: equal digests, same picture
  std::uint32_t width = 0, height = 0;
};

// Bounds on a capture: the browser's reply is outside input.
struct PngLimits {
  std::size_t maxBytes = 1u << 20;  // of the PNG itself
  std::uint32_t maxSide = 1024;     // width and height, checked before the pixels are allocated
};

// Summary of RGB pixels (3 bytes each, rows without padding). width * height * 3 must fit rgb.
FrameSummary summarise(std::string_view rgb, std::uint32_t width, std::uint32_t height);
// Decodes a PNG within the limits and summarises it; a corrupt, truncated or oversized image is an
// error, never a crash.
Result<FrameSummary> summarisePng(std::string_view png, const PngLimits& limits = {});

// What the shell page says of its media element (an image or a video).
struct MediaState {
  std::string kind;  // "image", "video", or another tag name; empty: nothing shown
  std::string url;
  bool failed = false;  // the element gave up loading (an image without pixels, a video with an error)
  double time = 0;      // a video's currentTime
  bool paused = false;
  bool ended = false;
};

// What one check saw of the content.
struct Look {
  std::string type;                     // the content type: "website", "image", "video", "slideshow", …
  int httpStatus = 0;                   // a website's main document; 0 when unknown
  std::optional<FrameSummary> frame;    // a website's capture
  // The website's page shows something besides its background: text (a plain page with a few
  // words is no blank), or a picture, canvas, video or frame of its own, whose pixels may be as
  // dark as the background (a photo at night, a clock drawn on a canvas, text inside a frame).
  bool pageContent = false;
  std::optional<MediaState> media;      // the shell page's media element
  std::optional<MediaState> mediaLater; // the same, read a few seconds later (videos)
};

// Carried from one check of the same content to the next.
struct Memory {
  int blankChecks = 0;  // consecutive checks that saw one still colour
  std::optional<std::uint64_t> lastDigest;
};

struct Verdict {
  bool ok = true;
  std::string seen;  // what failed, for the status and the log: "screen blank", "video frozen", …
};

// A frame of one colour at this share or more is blank when it stays so for kBlankChecks checks
// and the page shows no text: at 100 pixels across a line of text on white is a few pixels.
inline constexpr double kBlankShare = 0.99;
inline constexpr int kBlankChecks = 2;

// When the screen check reloads a content that fails its checks: at once, and while it keeps
// failing, after a wait that starts at `first` and doubles with each reload up to `most`. The
// waits are per content and outlive a passing check, so content that flickers between failing
// and passing is reloaded ever less often, at last once per `most`; content that went `most`
// since its last reload starts over. Times come from the caller.
class ReloadPacing {
 public:
  using Clock = std::chrono::steady_clock;
  ReloadPacing(Clock::duration first, Clock::duration most) : first_(first), most_(std::max(first, most)) {}
  // Whether the failing content is reloaded now; a yes is counted as its reload.
  bool reload(const std::string& id, Clock::time_point now);
  // A check of the content passed.
  void passed(const std::string& id, Clock::time_point now);
  // The wait before the content's next reload (zero: the next failure reloads).
  Clock::duration wait(const std::string& id, Clock::time_point now) const;

 private:
  struct Entry {
    Clock::time_point last;
    Clock::duration wait;
  };
  const Clock::duration first_, most_;
  std::map<std::string, Entry> entries_;  // bounded by the contents failed within `most`
};

// The judgement of one check; memory is updated for the next check of the same content.
Verdict judge(const Look& look, Memory& memory);
// A video read twice: frozen when the same video neither advanced nor is paused or ended.
bool videoFrozen(const MediaState& first, const MediaState& second);
// An address fit for a status: without user information, query or fragment, bounded.
std::string plainURL(std::string_view url);

}  // namespace ztv::player
