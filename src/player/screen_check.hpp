// The screen check: now and then, while the player is healthy, look at what the kiosk really shows
// (a tiny capture of a website, the shell page's media element) and judge it by what the content
// should show. A failed judgement reloads the page, a second one in a row turns the player status
// to "error" until a check passes; while the content keeps failing it is reloaded again with a
// growing wait (ReloadPacing). The page is read from a world of the agent's own, where the page's
// scripts can neither fake an answer nor make it large.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/log.hpp"
#include "player/judge.hpp"
#include "player/player.hpp"

namespace ztv::player {

// A check's capture is this many pixels across: a line of text is then a few pixels.
inline constexpr int kCaptureAcross = 100;

// Captures the viewport scaled to about `across` pixels wide and summarises it.
Result<FrameSummary> captureSmall(CDP& cdp, const Context& ctx, int across = kCaptureAcross);

class ScreenCheck {
 public:
  struct Periods {
    Duration interval = std::chrono::minutes(5);  // between checks; 0 or less: no checks
    Duration videoGap = std::chrono::seconds(2);  // between the two reads of a video
    Duration command = std::chrono::seconds(10);  // each DevTools command of a check
    Duration reloadFirst = std::chrono::minutes(1);  // a failing content's first wait between reloads
    Duration reloadMost = std::chrono::hours(1);     // and its longest
  };
  // The content's own address for the name of a local copy (the local server's "/media/<name>"),
  // credentials and query included as the content has them; "" when the name is not a copy's.
  using MediaOrigin = std::function<std::string(std::string_view name)>;

  ScreenCheck(std::shared_ptr<Player> player, Logger log, Periods periods, MediaOrigin origin = {});

  // The loop; returns when ctx ends, at once when the interval is not positive.
  void Run(const Context& ctx);
  // One check. Not for concurrent use: one loop owns a checker.
  void check(const Context& ctx);

 private:
  Look look(const Context& ctx, const Player::Screen& s);
  void websiteLook(const Context& ctx, Look& l);
  std::optional<MediaState> media(const Context& ctx);
  void act(const Context& ctx, const Player::Screen& s, const Verdict& v);

  std::shared_ptr<Player> player_;
  Logger log_;
  const Periods periods_;
  const MediaOrigin origin_;
  std::string key_;  // content, version and address the memory belongs to
  Memory memory_;
  int failed_ = 0;   // consecutive failed judgements of this content
  ReloadPacing pacing_;
};

}  // namespace ztv::player
