// Whether the screen shows what it should: a small captured frame summarised, and the judgement of
// one screen check from what was seen and what the content is. Pure functions, no browser, so the
// rules are tested with tables of frames and readings.
#pragma once

#include <cstddef>
#include <cstdint>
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
  bool pageText = false;                // the website's page shows text (a plain page with a few words is no blank)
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

// The judgement of one check; memory is updated for the next check of the same content.
Verdict judge(const Look& look, Memory& memory);
// A video read twice: frozen when the same video neither advanced nor is paused or ended.
bool videoFrozen(const MediaState& first, const MediaState& second);
// An address fit for a status: without user information, query or fragment, bounded.
std::string plainURL(std::string_view url);

}  // namespace ztv::player
