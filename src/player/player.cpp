// Navigation, the watchdog and recovery: the player decides the one address the kiosk must show,
// checks the browser every tick, and restarts the kiosk with a growing back-off when it stops
// answering. A crashed page is brought back at once from its DevTools event. Also here: what the
// screen check sees of the player, and restarts of the browser on purpose.
#include "player/player.hpp"

#include <algorithm>

#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "base/strings.hpp"
#include "player/limits.hpp"

namespace ztv::player {

using namespace std::chrono_literals;

namespace {

constexpr auto kRestartWindow = 24h;

std::chrono::seconds wholeSeconds(Duration d) { return std::chrono::round<std::chrono::seconds>(d); }

// Only http(s) addresses are shown as websites: the shell page refuses anything else, so does the player.
bool webAddress(std::string_view url) {
  std::string u = toLower(trimSpace(url));
  return u.starts_with("http://") || u.starts_with("https://");
}

}  // namespace

std::string hostOf(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  url = url.substr(0, std::min(url.size(), url.find_first_of("/?#")));
  return toLower(url);
}

bool sameOrigin(std::string_view a, std::string_view b) { return hostOf(a) == hostOf(b); }

std::string identifyScript(std::string_view text, Duration duration) {
  std::string literal;
  json::appendQuoted(literal, text);  // escapes quotes, backslashes, <, >, & and U+2028/9
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return "(function(text,ms){var e=document.getElementById(\"ztv-identify\");"
         "if(!e){e=document.createElement(\"div\");e.id=\"ztv-identify\";document.documentElement.appendChild(e);}"
         "e.textContent=text;"
         "e.setAttribute(\"style\",\"position:fixed;inset:auto 24px 24px auto;z-index:2147483647;"
         "background:#0B1220;color:#fff;font:700 40px/1.2 system-ui, sans-serif;padding:20px 28px;"
         "border-radius:16px;border:4px solid #22C55E;box-shadow:0 20px 60px rgba(0,0,0,.5)\");"
         "setTimeout(function(){e.remove();},ms);})(" +
         literal + "," + std::to_string(ms) + ")";
}

Player::Player(std::string cdpURL, std::string localBase, Restarter restarter, Duration watchdog,
               Duration defaultReload, Logger log, Context life, Periods periods)
    : cdp_(std::move(cdpURL), life, log, periods.cdp), log_(std::move(log)), localBase_(trimRight(localBase, '/')),
      sys_(std::move(restarter)), watchdog_(watchdog), reloadDef_(defaultReload), life_(std::move(life)),
      periods_(periods), since_(Time::now()), sinceMono_(Clock::now()), lastOK_(Clock::now()),
      auth_(cdp_, log_, life_, periods_.eventReply) {
  browserSince_ = lastOK_;
  cdp_.setHooks([this](const std::string& s, const std::string& m, const std::string& p) { onEvent(s, m, p); },
                [this](const Context& ctx) { onConnect(ctx); },
                [this](const std::string& s, const std::string& m, const std::string& p) { auth_.onUnqueued(s, m, p); });
}

// Event tasks and the reader use this player: they must be gone before its fields are.
Player::~Player() { cdp_.close(); }

void Player::Apply(const Context& ctx, const std::optional<state::Content>& content, std::int64_t ver,
                   const state::Settings& settings) {
  std::string candidate = localBase_ + "/show";
  bool site = false;
  auto sites = content ? state::websitesOf(content->Type, content->Config) : std::vector<state::Website>{};
  if (content && content->Type == "website" && !sites.empty()) {
    const std::string& url = sites.front().URL;
    if (!url.empty() && webAddress(url)) {
      candidate = url;
      site = true;
    } else if (!url.empty()) {
      log_.warn("website url is not http(s); showing the shell page", {{"content_id", content->ID}});
    }
  }
  auth_.set(ctx, authsOf(sites));
  bool navigate;
  {
    std::lock_guard lk(mutex_);
    navigate = candidate != wantURL_ || ver != version_;
    wantURL_ = candidate;
    website_ = site;
    version_ = ver;
    refreshSec_ = settings.RefreshSeconds;
    contentID_ = content ? content->ID : "";
    contentType_ = content ? content->Type : "";
    if (navigate) screenErr_.clear();
  }
  if (navigate) goTo(ctx, candidate);
}

void Player::goTo(const Context& ctx, const std::string& url, const std::string& keepErr) {
  {
    std::lock_guard lk(mutex_);
    blanked_ = false;
  }
  if (auto st = cdp_.navigate(ctx, url); !st) {
    setErr("navigate: " + st.error().text());
    return;
  }
  std::lock_guard lk(mutex_);
  since_ = Time::now();
  sinceMono_ = lastReload_ = Clock::now();
  state_ = "loading";
  lastErr_.clear();
  landedHost_.clear();
  checkPage_ = false;
  if (!keepErr.empty()) errLocked(keepErr);
}

void Player::setErr(const std::string& text) {
  std::lock_guard lk(mutex_);
  errLocked(text);
}

// The last error goes out with every heartbeat; parts of it come from the browser.
void Player::errLocked(const std::string& text) {
  state_ = "error";
  lastErr_ = clip(text, kMaxStatusText);
}

Done Player::Reload(const Context& ctx) {
  if (auto st = cdp_.reload(ctx); !st) return st;
  std::lock_guard lk(mutex_);
  lastReload_ = Clock::now();
  return {};
}

Done Player::Identify(const Context& ctx, const std::string& text, Duration duration) {
  {
    std::lock_guard lk(mutex_);
    identifyUntil_ = saturatingAdd(Clock::now(), duration);
  }
  return cdp_.evaluate(ctx, identifyScript(text, duration));
}

void Player::Blank(const Context& ctx, bool on) {
  std::string url;
  {
    std::lock_guard lk(mutex_);
    if (on == blanked_) return;
    blanked_ = on;
    url = on ? localBase_ + "/blank" : wantURL_;
  }
  if (url.empty() || !cdp_.navigate(ctx, url)) return;
  std::lock_guard lk(mutex_);
  checkPage_ = false;
}

std::string Player::authError() const { return auth_.error(); }

Result<std::string> Player::Screenshot(const Context& ctx) { return cdp_.screenshot(ctx); }

wire::Player Player::Status() const {
  std::lock_guard lk(mutex_);
  auto from = Clock::now() - kRestartWindow;
  auto recent = std::count_if(restarts_.begin(), restarts_.end(), [&](auto t) { return t > from; });
  return wire::Player{.State = state_,
                       .URL = wantURL_,
                       .Since = since_,
                       .Restarts24h = static_cast<std::int64_t>(recent),
                       .LastError = lastErr_,
                       .StateVersion = version_};
}

void Player::Run(const Context& ctx) {
  while (sleep(ctx, periods_.tick)) probe(ctx);
}

// The path of an address on the local server ("" for its root without a slash), without query
// and fragment; nullopt for any other address. A prefix alone would take "http://127.0.0.1:80910"
// for the local server on port 8091.
std::optional<std::string_view> Player::localPath(std::string_view url) const {
  if (!url.starts_with(localBase_)) return std::nullopt;
  url.remove_prefix(localBase_.size());
  if (!url.empty() && url.front() != '/' && url.front() != '?' && url.front() != '#') return std::nullopt;
  return url.substr(0, std::min(url.size(), url.find_first_of("?#")));
}

// Only the shell page's own addresses are local content: the local server serves other things
// too (the cached media under /media/, its API), and a kiosk sent there shows something that
// is not the content.
bool Player::underLocal(std::string_view url) const {
  auto path = localPath(url);
  return path && (path->empty() || *path == "/" || *path == "/show" || *path == "/blank");
}

std::optional<std::string> Player::mediaName(std::string_view url) const {
  auto path = localPath(url);
  if (!path || !path->starts_with("/media/")) return std::nullopt;
  std::string_view name = path->substr(7);
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool Player::underBlank(std::string_view url) const { return localPath(url) == "/blank"; }

std::string Player::describe(const Context& ctx, const Error& err) {
  Context limit = ctx.withTimeout(periods_.describe);
  auto target = cdp_.pageTarget(limit);
  limit.cancel();
  if (!target) return "browser unreachable: " + err.text();
  if (is(err, ErrDeadlineExceeded)) {
    return "browser running but not answering DevTools commands (check Chromium policies): " + err.text();
  }
  return "browser error: " + err.text();
}

void Player::probe(const Context& ctx) {
  Context check = ctx.withTimeout(periods_.check);
  auto page = cdp_.currentURL(check);
  check.cancel();
  auto now = Clock::now();
  std::unique_lock lk(mutex_);
  if (!page && planned_) return;  // the browser is being restarted on purpose
  if (!page) {
    ++failures_;
    if (failures_ >= 2) {
      state_ = "error";
      // A browser that stopped answering outweighs what the screen check saw of its page.
      if (lastErr_ == std::exchange(screenErr_, {})) lastErr_.clear();
      if (lastErr_.empty() || lastErr_.starts_with("browser ")) errLocked(describe(ctx, page.error()));
    }
    Duration down = now - lastOK_;
    Duration wait = std::max(watchdog_, backoff_);
    lk.unlock();
    if (down <= wait) return;
    Duration next = std::min(std::max(2 * wait, watchdog_), periods_.backoffCap);
    log_.warn("browser unhealthy; restarting kiosk",
              {{"down", wholeSeconds(down)}, {"err", page.error()}, {"next_restart_after", wholeSeconds(next)}});
    if (auto st = sys_(ctx); !st) log_.error("restart kiosk", {{"err", st.error()}});
    lk.lock();
    restarts_.push_back(lastOK_ = browserSince_ = Clock::now());
    while (!restarts_.empty() && restarts_.front() < lastOK_ - kRestartWindow) restarts_.pop_front();
    backoff_ = next;
    return;
  }
  lastOK_ = now;
  failures_ = 0;
  backoff_ = Duration::zero();
  state_ = "healthy";
  std::string before = std::exchange(lastErr_, {});
  if (std::string e = auth_.error(); !e.empty()) errLocked(e);
  else if (!screenErr_.empty()) errLocked(screenErr_);
  Plan plan = planLocked(*page, now);
  plan.newError = plan.go == Plan::Go::ErrorPage && plan.err != before;
  lk.unlock();
  act(ctx, plan, *page);
}

// Landing and drift. Only an http(s) host can become the landing host: Chromium's error page
// ("chrome-error://…") and a blank page are where a failed load or a restarted browser leave the
// screen, never where a site sent it.
Player::Plan Player::planLocked(const std::string& url, Clock::time_point now) {
  Plan p;
  p.want = wantURL_;
  bool fresh = std::exchange(checkPage_, false);
  if (blanked_) {
    // Screen hours: no reload, drift or return, except a browser that came back on another page.
    if (fresh && !underBlank(url)) p.go = Plan::Go::Blank;
    return p;
  }
  Duration interval = refreshSec_ != 0 ? Duration(std::chrono::seconds(refreshSec_)) : reloadDef_;
  p.reload = website_ && interval > Duration::zero() && now - lastReload_ > interval;
  if (wantURL_.empty()) return p;
  if (url.starts_with("chrome-error:")) {
    p.go = Plan::Go::ErrorPage;
    p.err = clip("browser shows an error page for " + wantURL_, kMaxStatusText);
    errLocked(p.err);
    return p;
  }
  if (!website_) {
    if (!underLocal(url)) p.go = Plan::Go::Back;
    return p;
  }
  if (url.empty()) return p;
  bool there = sameOrigin(url, wantURL_) || (!landedHost_.empty() && hostOf(url) == landedHost_);
  // Right after a navigation the browser still shows the page it came from.
  bool settling = landedHost_.empty() && now - sinceMono_ < periods_.landing;
  if (fresh && !there) {
    p.go = Plan::Go::Drift;  // a restarted browser on its start page
  } else if (there || underLocal(url)) {
    // Where it should be; the shell page is left alone here (the screen-hours page).
  } else if (localPath(url)) {
    p.go = Plan::Go::Drift;  // the local server's other addresses are no site's landing
  } else if (!webAddress(url)) {
    if (!settling) p.go = Plan::Go::Drift;
  } else if (settling) {
    landedHost_ = hostOf(url);
    p.landed = true;
    p.host = clip(landedHost_, kMaxPeerText);
  } else {
    p.go = Plan::Go::Drift;
  }
  if (p.go == Plan::Go::None && p.reload && !landedHost_.empty()) p.go = Plan::Go::FreshVisit;
  return p;
}

void Player::act(const Context& ctx, const Plan& p, const std::string& url) {
  if (p.landed) log_.info("page redirected; accepting landing host", {{"host", p.host}, {"want", p.want}});
  switch (p.go) {
    case Plan::Go::Drift:
      log_.info("page drifted; returning to desired url", {{"from", clip(url, kMaxPeerText)}});
      return goTo(ctx, p.want);
    case Plan::Go::ErrorPage:
      if (p.newError) log_.warn("browser shows an error page; navigating again", {{"url", p.want}});
      return goTo(ctx, p.want, p.err);
    case Plan::Go::FreshVisit:
    case Plan::Go::Back:
      return goTo(ctx, p.want);
    case Plan::Go::Blank:
      (void)cdp_.navigate(ctx, localBase_ + "/blank");
      return;
    case Plan::Go::None:
      if (p.reload) (void)Reload(ctx);
      return;
  }
}

void Player::onEvent(const std::string& session, const std::string& method, const std::string& params) {
  if (session.empty() && method == "Inspector.targetCrashed") return recover(method);
  if (session.empty() && method == "Inspector.detached") {
    // Only a page that was closed; a browser that shuts down is the watchdog's case.
    std::string reason;
    if (auto n = json::parse(params)) (void)json::Fields(*n)("reason", reason).status();
    if (reason == "target_closed") recover(method);
    return;
  }
  auth_.handleEvent(session, method, params);
}

// Called for every new DevTools connection, before its first command: crash events need the
// Inspector domain, the browser forgot what authentication it was told, and a browser that was
// restarted shows its start page. Nothing here waits for "Inspector.enable": a browser that never
// answers it must not hold up the command that opened the connection, often a navigation.
void Player::onConnect(const Context& ctx) {
  (void)cdp_.post(ctx, "", "Inspector.enable");
  std::string target = cdp_.connectedTarget();
  {
    std::lock_guard lk(mutex_);
    checkPage_ = true;
    // A page it had not seen is a browser that came back on its own, unless it was restarted on purpose.
    if (!target.empty() && target != lastTarget_) {
      if (!lastTarget_.empty() && !planned_) browserSince_ = Clock::now();
      lastTarget_ = target;
    }
  }
  auth_.connected(ctx);
}

// The page's renderer crashed or the page went away: show the wanted address again at once
// instead of waiting for the watchdog, and count it like a kiosk restart.
void Player::recover(const std::string& method) {
  std::string url;
  bool dark;
  {
    std::lock_guard lk(mutex_);
    // A browser restarted on purpose closes its page on the way: RestartBrowser shows it again.
    if (planned_) return;
    url = wantURL_;
    dark = blanked_;
    restarts_.push_back(browserSince_ = Clock::now());
  }
  bool gone = method == "Inspector.detached";
  log_.warn(gone ? "browser page closed; showing desired url again" : "browser page crashed; returning to desired url",
            {{"url", dark ? localBase_ + "/blank" : url}});
  // A closed page leaves this connection without a target: the next command looks up the page again.
  if (gone) cdp_.disconnect(Error("page target detached"));
  Context ctx = life_.withTimeout(periods_.eventReply);
  if (dark) (void)cdp_.navigate(ctx, localBase_ + "/blank");
  else if (!url.empty()) goTo(ctx, url);
  ctx.cancel();
}

// What the screen check may look at, and where its finding goes.
Screen::Shown Player::shown() const {
  std::lock_guard lk(mutex_);
  bool healthy = state_ == "healthy" || (state_ == "error" && !screenErr_.empty() && lastErr_ == screenErr_);
  Shown s;
  s.due = healthy && !blanked_ && Clock::now() >= identifyUntil_ && !contentType_.empty() && !wantURL_.empty();
  s.contentID = contentID_;
  s.type = contentType_;
  s.version = version_;
  s.url = wantURL_;
  s.website = website_;
  return s;
}

void Player::screenResult(std::int64_t version, const std::string& url, const std::string& seen) {
  std::lock_guard lk(mutex_);
  if (version != version_ || url != wantURL_) return;  // new content came meanwhile
  bool ours = !screenErr_.empty() && state_ == "error" && lastErr_ == screenErr_;
  if (seen.empty()) {
    if (ours) {
      state_ = "healthy";
      lastErr_.clear();
    }
    screenErr_.clear();
    return;
  }
  screenErr_ = clip(seen, kMaxStatusText);
  if (ours || state_ == "healthy") errLocked(screenErr_);
}

// Restarts on purpose (a planned refresh, memory pressure) go through the same restarter as the
// watchdog, are counted apart from failures, and show the content again on the new browser at
// once rather than at the watchdog's next check.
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
