// The kiosk player: keeps the kiosk browser on what the display should show (the local shell page
// or a website) over DevTools, watches it, brings it back when it wanders off, crashes or stops
// answering, answers HTTP authentication of websites, and reports the player status.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/json_fwd.hpp"
#include "base/log.hpp"
#include "player/auth.hpp"
#include "player/cdp.hpp"
#include "player/screen_check.hpp"
#include "state/records.hpp"
#include "state/website.hpp"
#include "wire/records.hpp"

namespace ztv::player {

// Restarter restarts the kiosk browser's service (served by the system actions).
using Restarter = std::function<Done(const Context&)>;

// Host and port of an address without scheme, lower case; sameOrigin compares those.
std::string hostOf(std::string_view url);
bool sameOrigin(std::string_view a, std::string_view b);
// The page script of Identify: text goes in as a string literal, never as markup or code.
std::string identifyScript(std::string_view text, Duration duration);

class Player : public Screen {
 public:
  // The fixed periods of the watchdog; tests shrink them.
  struct Periods {
    Duration tick = std::chrono::seconds(15);        // between watchdog checks
    Duration check = std::chrono::seconds(10);       // reading the page address
    Duration describe = std::chrono::seconds(3);     // target lookup of a failed check
    Duration landing = std::chrono::seconds(45);     // a redirect within this is accepted
    Duration backoffCap = std::chrono::minutes(15);  // longest wait between kiosk restarts
    Duration eventReply = std::chrono::seconds(15);  // replies sent from event handlers
    Duration comeBackPoll = std::chrono::milliseconds(500);  // between looks for a browser restarted on purpose
    CDP::Options cdp;
  };

  // life bounds the DevTools connection and the event handlers (the agent's stop context).
  Player(std::string cdpURL, std::string localBase, Restarter restarter, Duration watchdog, Duration defaultReload,
         Logger log, Context life, Periods periods);
  Player(std::string cdpURL, std::string localBase, Restarter restarter, Duration watchdog, Duration defaultReload,
         Logger log, Context life)
      : Player(std::move(cdpURL), std::move(localBase), std::move(restarter), watchdog, defaultReload,
               std::move(log), std::move(life), Periods{}) {}
  ~Player() override;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void Apply(const Context& ctx, const std::optional<state::Content>& content, std::int64_t version,
             const state::Settings& settings);
  Done Reload(const Context& ctx) override;
  Done Identify(const Context& ctx, const std::string& text, Duration duration);
  void Blank(const Context& ctx, bool on);
  Result<std::string> Screenshot(const Context& ctx);
  wire::Player Status() const;
  // The watchdog task; returns when the context ends.
  void Run(const Context& ctx);
  // One watchdog check.
  void probe(const Context& ctx);
  // The current website-authentication error text; empty when none.
  std::string authError() const;

  // Restarts on purpose: a planned refresh, memory pressure.
  // Restarts the kiosk browser through the restarter the watchdog uses and, within comeBack of
  // the restart, shows the wanted address (or the blank page) on the new browser. Not a failure:
  // restarts_24h counts neither it nor a page that crashes or closes on the way. Returns the
  // restarter's error.
  Done RestartBrowser(const Context& ctx, Duration comeBack);
  // When the browser now running started, as far as the player can tell: its own creation, or
  // the browser's last restart on its own since (a watchdog restart, a crashed or closed page,
  // a DevTools connection to a page it had not seen), never a restart on purpose.
  std::chrono::steady_clock::time_point browserSince() const;
  // Restarts on purpose since start.
  std::int64_t plannedRestarts() const;
  // The screen shows a website now (not the shell page, not blanked): what a reload can help.
  bool showingWebsite() const;

  // What the screen check sees of the player and does to it.
  Shown shown() const override;
  void screenResult(std::int64_t version, const std::string& url, const std::string& seen) override;
  CDP& devtools() override { return cdp_; }
  bool underLocal(std::string_view url) const override;
  std::optional<std::string> mediaName(std::string_view url) const override;

 private:
  using Clock = std::chrono::steady_clock;

  // What one watchdog check decided, acted on after the lock is released.
  struct Plan {
    enum class Go { None, Drift, FreshVisit, Back, ErrorPage, Blank } go = Go::None;
    bool reload = false;
    bool landed = false;
    bool newError = false;  // the error page was not reported at the previous check
    std::string want, host, err;
  };

  // On success the status is "loading", or "error" with keepErr when that is given.
  void goTo(const Context& ctx, const std::string& url, const std::string& keepErr = {});
  void setErr(const std::string& text);
  void errLocked(const std::string& text);
  Plan planLocked(const std::string& url, Clock::time_point now);
  void act(const Context& ctx, const Plan& plan, const std::string& url);
  bool underBlank(std::string_view url) const;
  std::optional<std::string_view> localPath(std::string_view url) const;
  std::string describe(const Context& ctx, const Error& err);
  void onEvent(const std::string& session, const std::string& method, const std::string& params);
  void onConnect(const Context& ctx);
  void recover(const std::string& method);

  CDP cdp_;
  Logger log_;
  const std::string localBase_;
  Restarter sys_;
  const Duration watchdog_;
  const Duration reloadDef_;
  const Context life_;
  const Periods periods_;

  mutable std::mutex mutex_;
  std::string wantURL_;
  std::string landedHost_;
  bool website_ = false;
  Time since_;
  Clock::time_point sinceMono_;  // intervals run on the monotonic clock: the wall clock jumps at boot
  Clock::time_point lastOK_;
  std::string lastErr_;
  std::string state_ = "loading";
  std::deque<Clock::time_point> restarts_;
  std::int64_t version_ = 0;
  std::int64_t refreshSec_ = 0;
  Clock::time_point lastReload_;
  bool blanked_ = false;
  bool checkPage_ = false;  // a new DevTools connection: the browser may have restarted on its start page
  int failures_ = 0;
  Duration backoff_{};
  std::string contentID_, contentType_;  // of the content shown; the type is empty when there is none
  std::string screenErr_;  // the screen check's finding; survives the watchdog's healthy checks
  Clock::time_point identifyUntil_;
  Clock::time_point browserSince_;
  std::string lastTarget_;     // the page target of the last DevTools connection
  bool planned_ = false;       // a restart on purpose is under way
  std::int64_t plannedRestarts_ = 0;

  // Lock order: mutex_ before the authentication's own; it never takes mutex_.
  WebsiteAuth auth_;
};

}  // namespace ztv::player
