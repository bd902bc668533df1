// The screen check loop: what it reads from the browser, and what it does with a judgement.
#include "player/screen_check.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "player/limits.hpp"

namespace ztv::player {

using namespace std::chrono_literals;

namespace {

// A reading of the page is a few dozen bytes; anything longer is not ours.
constexpr std::size_t kMaxReading = 4096;

// The shell page's media element (window.ztvMedia in shell.html) with the page it came from: a
// page that navigated away mid-check answers with its own address.
constexpr const char* kMediaExpr =
    "JSON.stringify({page:location.href,media:typeof window.ztvMedia==='function'?window.ztvMedia():null})";
// A website's main document status, as the navigation itself recorded it, and whether it shows text.
constexpr const char* kStatusExpr =
    "JSON.stringify({page:location.href,status:((performance.getEntriesByType('navigation')[0]||{})"
    ".responseStatus)||0,text:!!(document.body&&document.body.innerText.trim())})";

struct Reading {
  std::string page;
  json::Document media;  // holds the reading's text
  std::int64_t status = 0;
  bool text = false;
};

Result<Reading> read(CDP& cdp, const Context& ctx, const char* expression) {
  auto text = cdp.evaluateString(ctx, expression);
  if (!text) return fail(text.error());
  if (text->size() > kMaxReading) return fail("page reading too long");
  auto n = json::parse(*text);
  if (!n) return fail(n.error());
  Reading r;
  json::Node media;
  // A page that replaced JSON.stringify may answer anything: members of the wrong kind are refused.
  if (auto st = json::Fields(*n)("page", r.page)("media", media)("status", r.status)("text", r.text).status(); !st) {
    return fail(st.error());
  }
  r.media = n->hold(media);
  return r;
}

std::optional<MediaState> mediaOf(const json::Node& n) {
  if (n.kind != json::Kind::Object) return std::nullopt;
  MediaState m;
  if (!json::Fields(n)("kind", m.kind)("url", m.url)("failed", m.failed)("time", m.time)("paused", m.paused)(
           "ended", m.ended)
           .status()) {
    return std::nullopt;
  }
  return m;
}

std::string clipParams(double x, double y, double width, double height, double scale) {
  json::Writer w;
  w.beginObject().field("format", "png").field("captureBeyondViewport", false).key("clip").beginObject();
  w.field("x", x).field("y", y).field("width", width).field("height", height).field("scale", scale);
  w.endObject().endObject();
  return w.take();
}

}  // namespace

Result<FrameSummary> captureSmall(CDP& cdp, const Context& ctx, int across) {
  auto metrics = cdp.send(ctx, "", "Page.getLayoutMetrics");
  if (!metrics) return fail(metrics.error());
  auto n = json::parse(*metrics);
  if (!n) return fail(n.error());
  double x = 0, y = 0, width = 0, height = 0;
  auto view = n->find("cssVisualViewport");
  if (!view || !json::Fields(*view)("pageX", x)("pageY", y)("clientWidth", width)("clientHeight", height).status() ||
      !(width >= 1 && height >= 1 && width <= 1e5 && height <= 1e5)) {
    return fail("capture: no usable viewport size");
  }
  double scale = std::min(1.0, across / width);
  auto shot = cdp.send(ctx, "", "Page.captureScreenshot", clipParams(x, y, width, height, scale));
  if (!shot) return fail(shot.error());
  auto reply = json::parse(*shot);
  if (!reply) return fail(reply.error());
  std::string data;
  if (auto st = json::Fields(*reply)("data", data).status(); !st) return fail(st.error());
  PngLimits limits;
  if (data.size() > limits.maxBytes / 3 * 4 + 4) return fail("capture: image data too large");
  auto png = base64Decode(data);
  if (!png) return fail(Error::wrap("capture", png.error()));
  auto frame = summarisePng(*png, limits);
  if (!frame) return fail(Error::wrap("capture", frame.error()));
  return *frame;
}

// ---- The player's side: what the check may look at, and where its finding goes.

Player::Screen Player::screen() const {
  std::lock_guard lk(mutex_);
  bool healthy = state_ == "healthy" || (state_ == "error" && !screenErr_.empty() && lastErr_ == screenErr_);
  Screen s;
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

// ---- The check.

ScreenCheck::ScreenCheck(std::shared_ptr<Player> player, Logger log, Periods periods)
    : player_(std::move(player)), log_(std::move(log)), periods_(periods) {}

void ScreenCheck::Run(const Context& ctx) {
  if (periods_.interval <= Duration::zero()) return;
  while (sleep(ctx, periods_.interval)) check(ctx);
}

void ScreenCheck::check(const Context& ctx) {
  Player::Screen s = player_->screen();
  if (!s.due) return;
  std::string key = s.contentID + "\n" + std::to_string(s.version) + "\n" + s.url;
  if (key != key_) {
    key_ = key;
    memory_ = {};
    failed_ = 0;
  }
  Look seen = look(ctx, s);
  if (ctx.done()) return;
  act(ctx, s, judge(seen, memory_));
}

std::optional<MediaState> ScreenCheck::media(const Context& ctx) {
  Context limit = ctx.withTimeout(periods_.command);
  auto r = read(player_->devtools(), limit, kMediaExpr);
  limit.cancel();
  // Only the shell page's own answer counts: another page may define anything.
  if (!r || !player_->underLocal(r->page)) return std::nullopt;
  return mediaOf(r->media);
}

Look ScreenCheck::look(const Context& ctx, const Player::Screen& s) {
  Look l;
  l.type = s.website ? "website" : s.type;
  if (s.website) {
    Context limit = ctx.withTimeout(periods_.command);
    websiteLook(limit, l);
    limit.cancel();
    return l;
  }
  if (l.type != "image" && l.type != "video" && l.type != "slideshow") return l;
  l.media = media(ctx);
  if (l.media && l.media->kind == "video" && !l.media->failed && sleep(ctx, periods_.videoGap)) {
    // A browser that restarted meanwhile answers nothing or another element: no judgement then.
    l.mediaLater = media(ctx);
  }
  return l;
}

void ScreenCheck::websiteLook(const Context& ctx, Look& l) {
  auto r = read(player_->devtools(), ctx, kStatusExpr);
  // Chromium's own error page and a page still empty are the watchdog's to handle.
  if (!r || !r->page.starts_with("http")) return;
  l.httpStatus = static_cast<int>(std::clamp<std::int64_t>(r->status, 0, 999));
  l.pageText = r->text;
  if (l.httpStatus >= 400) return;  // known from the navigation: no need to look
  auto shot = captureSmall(player_->devtools(), ctx);
  if (shot) l.frame = *shot;
  else log_.info("screen check: no capture", {{"err", shot.error()}});
}

bool ScreenCheck::mayReload(const std::string& contentID) {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(reloaded_, [&](const auto& e) { return now - e.second >= periods_.reloadEvery; });
  return reloaded_.emplace(contentID, now).second;
}

void ScreenCheck::act(const Context& ctx, const Player::Screen& s, const Verdict& v) {
  std::string id = clip(s.contentID, kMaxPeerText);
  if (v.ok) {
    if (failed_ > 0) log_.info("screen check passes again", {{"content_id", id}});
    failed_ = 0;
    player_->screenResult(s.version, s.url, "");
    return;
  }
  if (++failed_ == 1) {
    bool reload = mayReload(id);
    log_.warn("screen check failed", {{"content_id", id}, {"seen", v.seen}, {"reload", reload}});
    if (reload) {
      Context limit = ctx.withTimeout(periods_.command);
      if (auto st = player_->Reload(limit); !st) log_.warn("screen check: reload", {{"err", st.error()}});
      limit.cancel();
    }
    return;
  }
  if (failed_ == 2) log_.warn("screen check failed again; reporting error", {{"content_id", id}, {"seen", v.seen}});
  player_->screenResult(s.version, s.url, v.seen);
}

}  // namespace ztv::player
