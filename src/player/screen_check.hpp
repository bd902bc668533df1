// The screen check: now and then, while the player is healthy, look at what the kiosk really shows
// (a tiny capture of a website, the shell page's media element) and judge it by what the content
// should show. A failed judgement reloads the page, a second one in a row turns the player status
// to "error" until a check passes; while the content keeps failing it is reloaded again with a
// growing wait (ReloadPacing). The page is read from a world of the agent's own, where the page's
// scripts can neither fake an answer nor make it large.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/log.hpp"
#include "player/cdp.hpp"
#include "player/judge.hpp"

namespace ztv::player {

// A check's capture is this many pixels across: a line of text is then a few pixels.
inline constexpr int kCaptureAcross = 100;

// Captures the viewport scaled to about `across` pixels wide and summarises it.
Result<FrameSummary> captureSmall(CDP& cdp, const Context& ctx, int across = kCaptureAcross);

// What the screen check needs of the player, and all it may do to it.
class Screen {
 public:
  // What is shown now, as the check sees it.
  struct Shown {
    bool due = false;  // healthy (or failing only the screen check), not blanked, no identify label
    std::string contentID, type;  // of the content shown (its configuration, with credentials, stays out)
    std::int64_t version = 0;
    std::string url;  // the wanted address
    bool website = false;
  };

  virtual ~Screen() = default;
  virtual Shown shown() const = 0;
  // The check's outcome for the content of that version and address: empty passes.
  virtual void screenResult(std::int64_t version, const std::string& url, const std::string& seen) = 0;
  virtual Done Reload(const Context& ctx) = 0;
  // The DevTools connection the check reads the page through.
  virtual CDP& devtools() = 0;
  // The address is one of the shell page's ("/", "/show", "/blank", with any query or fragment).
  virtual bool underLocal(std::string_view url) const = 0;
  // The name of the local copy an address names ("/media/<name>" on the local server), if it does.
  virtual std::optional<std::string> mediaName(std::string_view url) const = 0;
};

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

  ScreenCheck(std::shared_ptr<Screen> screen, Logger log, Periods periods, MediaOrigin origin = {});

  // The loop; returns when ctx ends, at once when the interval is not positive.
  void Run(const Context& ctx);
  // One check. Not for concurrent use: one loop owns a checker.
  void check(const Context& ctx);

 private:
  Look look(const Context& ctx, const Screen::Shown& s);
  void websiteLook(const Context& ctx, Look& l);
  std::optional<MediaState> media(const Context& ctx);
  void act(const Context& ctx, const Screen::Shown& s, const Verdict& v);

  std::shared_ptr<Screen> screen_;
  Logger log_;
  const Periods periods_;
  const MediaOrigin origin_;
  std::string key_;  // content, version and address the memory belongs to
  Memory memory_;
  int failed_ = 0;   // consecutive failed judgements of this content
  ReloadPacing pacing_;
};

}  // namespace ztv::player
