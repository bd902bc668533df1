// Restarts of the kiosk browser on purpose (a planned refresh, memory pressure): through the same
// restarter as the watchdog, counted apart from failures, with the content shown again on the new
// browser at once rather than at the watchdog's next check.
#include "player/player.hpp"

namespace ztv::player {

Done Player::RestartBrowser(const Context& ctx, Duration comeBack) {
  {
    std::lock_guard lk(mutex_);
    planned_ = true;
  }
  Done restarted = sys_(ctx);
  {
    std::lock_guard lk(mutex_);
    ++plannedRestarts_;
    lastOK_ = Clock::now();  // the watchdog's patience starts again with the new browser
  }
  // The old connection belonged to the old browser; the next command connects to the new one,
  // and the connection hook marks its page to be checked.
  cdp_.disconnect(Error("browser restarted"));
  Context waiting = ctx.withTimeout(comeBack);
  while (!waiting.done()) {
    Context look = waiting.withTimeout(periods_.check);
    bool answers = cdp_.currentURL(look).has_value();
    look.cancel();
    if (answers) {
      probe(waiting);  // a new page: the wanted address, or the blank page in screen hours
      break;
    }
    if (!sleep(waiting, periods_.comeBackPoll)) break;
  }
  waiting.cancel();
  std::lock_guard lk(mutex_);
  planned_ = false;
  return restarted;
}

std::chrono::steady_clock::time_point Player::browserSince() const {
  std::lock_guard lk(mutex_);
  return browserSince_;
}

std::int64_t Player::plannedRestarts() const {
  std::lock_guard lk(mutex_);
  return plannedRestarts_;
}

bool Player::showingWebsite() const {
  std::lock_guard lk(mutex_);
  return website_ && !blanked_;
}

}  // namespace ztv::player
