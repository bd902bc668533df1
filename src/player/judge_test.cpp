// The screen check's rules: frames summarised and judged over consecutive checks, the video rule,
// media failures, and captures that are corrupt, truncated or too large.
#include "player/judge.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace ztv::player {
namespace {

constexpr std::uint32_t kW = 100, kH = 56;

struct RGB {
  unsigned char r, g, b;
};

std::string frame(const std::function<RGB(std::uint32_t x, std::uint32_t y)>& at) {
  std::string px;
  px.reserve(kW * kH * 3);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      RGB c = at(x, y);
      px += static_cast<char>(c.r);
      px += static_cast<char>(c.g);
      px += static_cast<char>(c.b);
    }
  }
  return px;
}

std::string plain(RGB c) {
  return frame([c](auto, auto) { return c; });
}
// White with a small dark logo in a corner (about 4 % of the frame).
std::string logo() {
  return frame([](auto x, auto y) { return x < 15 && y < 15 ? RGB{20, 40, 90} : RGB{255, 255, 255}; });
}
// A photograph-like frame: noise over a gradient.
std::string photo() {
  std::uint32_t seed = 12345;
  return frame([&](auto x, auto y) {
    seed = seed * 1664525 + 1013904223;
    auto n = static_cast<unsigned char>(seed >> 24);
    return RGB{static_cast<unsigned char>(x * 2 + n / 4), static_cast<unsigned char>(y * 4 + n / 8), n};
  });
}
// A white page whose shades differ a little (antialiasing, a faint gradient): still one colour.
std::string nearWhite() {
  return frame([](auto x, auto) { return RGB{static_cast<unsigned char>(250 + x % 6), 255, 253}; });
}

constexpr RGB kWhite{255, 255, 255}, kBlack{0, 0, 0}, kRed{200, 0, 0};

FrameSummary of(const std::string& rgb) { return summarise(rgb, kW, kH); }

TEST(Summarise, DominantShareOfFrames) {
  struct Case {
    const char* name;
    std::string rgb;
    double low, high;
  } cases[] = {
      {"one colour", plain(kWhite), 1.0, 1.0},
      {"near white", nearWhite(), 1.0, 1.0},
      {"small logo", logo(), 0.95, 0.98},
      {"photograph", photo(), 0.0, 0.2},
      {"black", plain(kBlack), 1.0, 1.0},
  };
  for (const auto& c : cases) {
    auto s = of(c.rgb);
    EXPECT_GE(s.dominant, c.low) << c.name;
    EXPECT_LE(s.dominant, c.high) << c.name;
  }
  EXPECT_EQ(of(plain(kWhite)).digest, of(nearWhite()).digest);
  EXPECT_NE(of(plain(kWhite)).digest, of(plain(kBlack)).digest);
  EXPECT_NE(of(plain(kWhite)).digest, of(logo()).digest);
}

// Website frames over consecutive checks of the same content.
TEST(Judge, WebsiteFramesOverChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<bool> ok;  // the verdict at each check
  } cases[] = {
      {"white stays white", {plain(kWhite), plain(kWhite), plain(kWhite)}, {true, false, false}},
      {"near white counts as white", {nearWhite(), plain(kWhite)}, {true, false}},
      {"a logo on white is content", {logo(), logo(), logo()}, {true, true, true}},
      {"a photograph", {photo(), photo(), photo()}, {true, true, true}},
      {"white between drawings", {plain(kWhite), logo(), plain(kWhite), photo()}, {true, true, true, true}},
      {"colour changes are alive", {plain(kWhite), plain(kRed), plain(kBlack)}, {true, true, true}},
      {"then one colour stays", {plain(kWhite), plain(kRed), plain(kRed)}, {true, true, false}},
      {"recovers when it draws", {plain(kWhite), plain(kWhite), logo()}, {true, false, true}},
  };
  for (const auto& c : cases) {
    Memory memory;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      Look look{.type = "website", .frame = of(c.frames[i])};
      Verdict v = judge(look, memory);
      EXPECT_EQ(v.ok, c.ok[i]) << c.name << " check " << i;
      EXPECT_EQ(v.seen, v.ok ? "" : "screen blank") << c.name;
    }
  }
}

// A plain white page with a line of text is nearly one colour at 100 pixels across: the page's
// content (its text, or a dark picture, canvas or frame on a dark page) keeps it from being
// blank, and a page that loses it is blank again.
TEST(Judge, ContentOnThePageIsNoBlank) {
  Memory memory;
  bool text[] = {true, true, true, false, false};
  bool ok[] = {true, true, true, true, false};
  for (std::size_t i = 0; i < std::size(text); ++i) {
    Look look{.type = "website", .frame = of(plain(kWhite)), .pageContent = text[i]};
    EXPECT_EQ(judge(look, memory).ok, ok[i]) << "check " << i;
  }
}

TEST(Judge, ByWhatShouldBeThere) {
  MediaState image{.kind = "image", .url = "https://cdn.example/a.png"};
  MediaState broken{.kind = "image", .url = "https://user:secret@cdn.example/a.png?sig=abc#x", .failed = true};
  MediaState video{.kind = "video", .url = "https://cdn.example/v.webm", .time = 3.5};
  MediaState later = video;
  later.time = 5.5;
  MediaState badVideo{.kind = "video", .url = "/media/v.webm?t=1", .failed = true};
  struct Case {
    const char* name;
    Look look;
    std::string seen;  // empty: passes
  } cases[] = {
      {"website 500", {.type = "website", .httpStatus = 500}, "website answered HTTP 500"},
      {"website 404 even with a drawing", {.type = "website", .httpStatus = 404, .frame = of(photo())},
       "website answered HTTP 404"},
      {"website 200", {.type = "website", .httpStatus = 200, .frame = of(photo())}, ""},
      {"website redirect status", {.type = "website", .httpStatus = 302}, ""},
      {"website unknown", {.type = "website"}, ""},
      {"black image that is the content", {.type = "image", .frame = of(plain(kBlack)), .media = image}, ""},
      {"image failed", {.type = "image", .media = broken}, "image failed to load: https://cdn.example/a.png"},
      {"image slide failed", {.type = "slideshow", .media = broken}, "image failed to load: https://cdn.example/a.png"},
      {"image of one colour loaded", {.type = "image", .media = image}, ""},
      {"nothing read", {.type = "image"}, ""},
      {"video playing", {.type = "video", .media = video, .mediaLater = later}, ""},
      {"video frozen", {.type = "video", .media = video, .mediaLater = video}, "video frozen"},
      {"video slide frozen", {.type = "slideshow", .media = video, .mediaLater = video}, "video frozen"},
      {"video second read lost", {.type = "video", .media = video}, ""},
      {"video failed", {.type = "video", .media = badVideo}, "video failed to load: /media/v.webm"},
      {"message of one colour", {.type = "message", .frame = of(plain(kWhite))}, ""},
      {"unknown type", {.type = "clock", .media = broken}, ""},
  };
  for (const auto& c : cases) {
    Memory memory;
    Verdict first = judge(c.look, memory);
    EXPECT_EQ(first.ok, c.seen.empty()) << c.name;
    EXPECT_EQ(first.seen, c.seen) << c.name;
  }
}

TEST(Judge, VideoRule) {
  MediaState a{.kind = "video", .url = "v.webm", .time = 10};
  auto with = [&](double t, bool paused = false, bool ended = false, std::string url = "v.webm") {
    MediaState m = a;
    m.time = t;
    m.paused = paused;
    m.ended = ended;
    m.url = std::move(url);
    return m;
  };
  struct Case {
    const char* name;
    MediaState first, second;
    bool frozen;
  } cases[] = {
      {"advancing", a, with(12), false},
      {"stalled", a, with(10), true},
      {"paused", with(10, true), with(10, true), false},
      {"paused at the second read", a, with(10, true), false},
      {"ended", with(10, false, true), with(10, false, true), false},
      {"looped back to the start", a, with(0.5), false},
      {"another video (slide changed, browser restarted)", a, with(10, false, false, "w.webm"), false},
      {"an image now", a, MediaState{.kind = "image", .url = "v.webm"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(videoFrozen(c.first, c.second), c.frozen) << c.name;
}

TEST(Judge, PlainURL) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://cdn.example/a.png?token=secret", "https://cdn.example/a.png"},
      {"https://user:pw@cdn.example:8443/a.png#frag", "https://cdn.example:8443/a.png"},
      {"http://cdn.example/path/with@sign.png", "http://cdn.example/path/with@sign.png"},
      {"https://a@b@cdn.example", "https://cdn.example"},
      {"/local/x.png?x=1", "/local/x.png"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plainURL(c.in), c.out) << c.in;
  EXPECT_LE(plainURL("https://x/" + std::string(5000, 'a')).size(), 260u);
}

// ---- Captures: a PNG from the browser is outside input.

std::string encode(const std::string& rgb, std::uint32_t w, std::uint32_t h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t len = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &len, 0, rgb.data(), 0, nullptr));
  std::string out(len, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &len, 0, rgb.data(), 0, nullptr));
  out.resize(len);
  return out;
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The same PNG claiming other dimensions, with a correct checksum: only the size check stops it.
std::string claiming(std::string png, std::uint32_t w, std::uint32_t h) {
  put32(png, 16, w);
  put32(png, 20, h);
  put32(png, 29, crc32(std::string_view(png).substr(12, 17)));
  return png;
}

TEST(SummarisePng, GoodAndBadCaptures) {
  std::string good = encode(logo(), kW, kH);
  auto s = summarisePng(good);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->digest, of(logo()).digest);
  EXPECT_DOUBLE_EQ(s->dominant, of(logo()).dominant);

  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x5A;
  struct Case {
    const char* name;
    std::string png;
    std::string error;  // part of the error text
  } cases[] = {
      {"empty", "", "empty"},
      {"not a png", "GIF89a not a png at all", "png: "},
      {"truncated", good.substr(0, good.size() / 2), "png: "},
      {"corrupt data", flipped, "png: "},
      {"huge dimensions", claiming(good, 60000, 60000), "out of bounds"},
      {"one side too wide", claiming(good, 5000, 1), "out of bounds"},
      {"too many bytes", good + std::string(2u << 20, '\0'), "too large"},
  };
  for (const auto& c : cases) {
    auto r = summarisePng(c.png);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

// The reloads of a failing content: at once, then after waits of 1, 2, 4, … up to 8 (minutes, say)
// while it keeps failing; across passing checks the wait goes on growing (a flickering content is
// reloaded ever less often), and a content that went 8 since its last reload starts over.
TEST(ReloadPacing, GrowingWaitsWhileFailing) {
  using namespace std::chrono_literals;
  ReloadPacing pacing(1min, 8min);
  const auto t0 = ReloadPacing::Clock::time_point{} + 24h;
  struct Step {
    std::chrono::minutes at;
    bool failed;       // the check's judgement
    bool reload;       // whether it reloads
    std::string id = "a";
  } steps[] = {
      {0min, true, true},  // first failure: reload, next after 1
      {0min, true, false},
      {1min, true, true},  // next after 2
      {2min, true, false},
      {3min, true, true},  // next after 4
      {6min, true, false},
      {7min, true, true},  // next after 8
      {14min, true, false},
      {15min, true, true},  // the longest wait: next after 8 again
      {22min, true, false},
      {23min, true, true},
      {24min, false, false},  // passes, then fails again soon: the wait holds
      {26min, true, false},
      {31min, true, true},
      {32min, true, true, "b"},  // another content has its own waits
      {33min, true, true, "b"},
      {34min, true, false, "b"},
      {40min, false, false},   // a pass 9 after the last reload: forgotten
      {41min, true, true},     // and starts over
      {42min, true, true},
      {43min, true, false},
      {60min, true, true, "b"},  // b went 8 without a reload: starts over too
      {61min, true, true, "b"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id + " at " + std::to_string(s.at.count()) + " min");
    auto now = t0 + s.at;
    if (!s.failed) {
      pacing.passed(s.id, now);
      continue;
    }
    EXPECT_EQ(pacing.reload(s.id, now), s.reload);
  }
}

}  // namespace
}  // namespace ztv::player
