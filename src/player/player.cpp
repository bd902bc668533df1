// Player bookkeeping: which page is wanted and since when. Navigation is logged until the browser
// connection exists.
#include "player/player.hpp"

#include "base/strings.hpp"

namespace ztv::player {

Player::Player(std::string cdpURL, std::string localBase, Restarter restarter, Duration watchdog,
               Duration defaultReload, Logger log)
    : cdpURL_(trimRight(cdpURL, '/')), localBase_(trimRight(localBase, '/')), restarter_(std::move(restarter)),
      watchdog_(watchdog), defaultReload_(defaultReload), log_(std::move(log)), since(Time::now()) {}

void Player::Apply(const Context& ctx, const std::optional<state::Content>& content, std::int64_t ver,
                   const state::Settings& settings) {
  std::string candidate = localBase_ + "/show";
  bool site = false;
  if (content && content->Type == "website" && !content->Config.empty()) {
    std::string url;
    if (auto n = json::parse(content->Config.text)) {
      if (auto st = json::Fields(*n)("url", url).status(); st && !url.empty()) {
        candidate = url;
        site = true;
      }
    }
  }
  bool navigate;
  {
    std::lock_guard lk(mu);
    navigate = candidate != wantURL || ver != version;
    wantURL = candidate;
    website = site;
    version = ver;
    refreshSec = settings.RefreshSeconds;
  }
  if (navigate) goTo(ctx, candidate);
}

void Player::goTo(const Context&, const std::string& url) {
  {
    std::lock_guard lk(mu);
    blanked = false;
    since = Time::now();
    state = "loading";
  }
  log_.info("player: would navigate", {{"url", url}});
}

void Player::Blank(const Context&, bool on) {
  std::string url;
  {
    std::lock_guard lk(mu);
    if (blanked == on) return;
    blanked = on;
    url = on ? localBase_ + "/blank" : wantURL;
  }
  log_.info("player: would navigate", {{"url", url}});
}

cloud::Player Player::Status() const {
  std::lock_guard lk(mu);
  return cloud::Player{.State = state, .URL = wantURL, .Since = since, .StateVersion = version};
}

void Player::Run(const Context& ctx) {
  while (sleep(ctx, watchdog_ / 5)) {
  }
}

}  // namespace ztv::player
