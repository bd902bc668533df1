// Frame summaries with libpng's simplified API (its own setjmp inside, errors come back as a
// message) and the rules of a screen check.
#include "player/judge.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/url_text.hpp"
#include "player/limits.hpp"

namespace ztv::player {

namespace {

// Three bits per channel: gradients of a plain background and compression noise fall into one
// bucket, while a logo or text stands apart.
constexpr int kBits = 3;

struct ImageFree {
  void operator()(png_image* img) const { png_image_free(img); }
};

}  // namespace

FrameSummary summarise(std::string_view rgb, std::uint32_t width, std::uint32_t height) {
  std::array<std::uint32_t, 1u << (3 * kBits)> counts{};
  std::uint64_t digest = 1469598103934665603ull;  // FNV-1a
  std::size_t pixels = std::min<std::size_t>(std::size_t{width} * height, rgb.size() / 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    auto q = [&](std::size_t c) { return static_cast<unsigned char>(rgb[3 * i + c]) >> (8 - kBits); };
    unsigned bucket = (q(0) << (2 * kBits)) | (q(1) << kBits) | q(2);
    ++counts[bucket];
    digest = (digest ^ bucket) * 1099511628211ull;
  }
  FrameSummary s;
  s.digest = digest;
  s.width = width;
  s.height = height;
  if (pixels > 0) s.dominant = static_cast<double>(*std::max_element(counts.begin(), counts.end())) / pixels;
  return s;
}

Result<FrameSummary> summarisePng(std::string_view png, const PngLimits& limits) {
  if (png.empty()) return fail("png: empty capture");
  if (png.size() > limits.maxBytes) return fail("png: capture of " + std::to_string(png.size()) + " bytes is too large");
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  std::unique_ptr<png_image, ImageFree> guard(&img);
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    return fail(std::string("png: ") + img.message);
  }
  if (img.width == 0 || img.height == 0 || img.width > limits.maxSide || img.height > limits.maxSide) {
    return fail("png: capture of " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                " pixels is out of bounds");
  }
  img.format = PNG_FORMAT_RGB;
  std::string pixels(PNG_IMAGE_SIZE(img), '\0');
  png_color black{0, 0, 0};  // transparency is composed onto black, as the screen shows it
  if (!png_image_finish_read(&img, &black, pixels.data(), 0, nullptr)) {
    return fail(std::string("png: ") + img.message);
  }
  return summarise(pixels, img.width, img.height);
}

bool videoFrozen(const MediaState& first, const MediaState& second) {
  if (first.kind != "video" || second.kind != "video" || first.url != second.url) return false;
  if (first.paused || second.paused || first.ended || second.ended) return false;
  // A looping video that wrapped has a smaller time: it moved.
  return second.time == first.time;
}

std::string plainURL(std::string_view url) { return clip(shownURL(url), kMaxPeerText); }

namespace {

bool blankFrame(const FrameSummary& frame, bool content, Memory& memory) {
  bool still = memory.lastDigest == frame.digest;
  memory.lastDigest = frame.digest;
  if (frame.dominant < kBlankShare || content) {
    memory.blankChecks = 0;
    return false;
  }
  // A one-colour frame that changes colour from check to check is alive.
  memory.blankChecks = memory.blankChecks > 0 && still ? memory.blankChecks + 1 : 1;
  return memory.blankChecks >= kBlankChecks;
}

Verdict judgeMedia(const Look& look) {
  if (!look.media) return {};
  const MediaState& m = *look.media;
  if (m.kind == "image" && m.failed) return {false, "image failed to load: " + plainURL(m.url)};
  if (m.kind == "video" && m.failed) return {false, "video failed to load: " + plainURL(m.url)};
  if (look.mediaLater && videoFrozen(m, *look.mediaLater)) return {false, "video frozen"};
  return {};
}

}  // namespace

Verdict judge(const Look& look, Memory& memory) {
  if (look.type == "website") {
    if (look.httpStatus >= 400) return {false, "website answered HTTP " + std::to_string(look.httpStatus)};
    if (look.frame && blankFrame(*look.frame, look.pageContent, memory)) return {false, "screen blank"};
    return {};
  }
  if (look.type == "image" || look.type == "video" || look.type == "slideshow") return judgeMedia(look);
  return {};  // messages, pairing and idle screens are our own drawing
}

bool ReloadPacing::reload(const std::string& id, Clock::time_point now) {
  // Contents that went `most` without a reload start over: forgotten, which bounds the map.
  std::erase_if(entries_, [&](const auto& e) { return e.first != id && now - e.second.last >= most_; });
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    entries_.emplace(id, Entry{now, first_});
    return true;
  }
  if (now - it->second.last < it->second.wait) return false;
  // The wait grows with the reloads, also across passing checks: this content has failed before.
  it->second = {now, std::min(2 * it->second.wait, most_)};
  return true;
}

void ReloadPacing::passed(const std::string& id, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it != entries_.end() && now - it->second.last >= most_) entries_.erase(it);
}

ReloadPacing::Clock::duration ReloadPacing::wait(const std::string& id, Clock::time_point now) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return Clock::duration::zero();
  return std::max(Clock::duration::zero(), it->second.last + it->second.wait - now);
}

}  // namespace ztv::player
