// The screen check loop: what it reads from the browser, and what it does with a judgement.
#include "player/screen_check.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "base/strings.hpp"
#include "player/limits.hpp"

namespace ztv::player {

using namespace std::chrono_literals;

namespace {

// A reading of the page is a few hundred bytes; anything longer is not ours.
constexpr std::size_t kMaxReading = 4096;

// The expressions run in the agent's own world (CDP::evaluateIsolated): the builtins and DOM
// properties they use are that world's, whatever the page's scripts replaced in theirs. Texts
// the page chooses (addresses, tag names) are cut there, so an answer never grows with the page.

// The shell page's media element with the page it came from (a page that navigated away
// mid-check answers with its own address), read from the document as the shell page shows it.
constexpr const char* kMediaExpr = R"js((function(){
var cut=function(s){return String(s).slice(0,1024);};
var c=document.getElementById('content'),e=c&&c.classList.contains('on')?c.firstElementChild:null,m=null;
if(e){var k=e.tagName.toLowerCase(),u=cut(e.currentSrc||e.getAttribute('src')||'');
if(k==='img')m={kind:'image',url:u,failed:e.complete&&e.naturalWidth===0};
else if(k!=='video')m={kind:cut(k)};
else m={kind:'video',url:u,failed:!!e.error,time:e.currentTime,paused:e.paused,ended:e.ended};}
return JSON.stringify({page:cut(location.href),media:m});})())js";

// A website's main document status, as the navigation itself recorded it, and the visual
// viewport to capture.
constexpr const char* kStatusExpr = R"js((function(){
var n=performance.getEntriesByType('navigation')[0],v=visualViewport;
return JSON.stringify({page:String(location.href).slice(0,1024),status:(n&&n.responseStatus)||0,
view:{x:v.pageLeft,y:v.pageTop,width:v.width,height:v.height}});})())js";

// Whether a page of one colour shows anything besides its background: text, or a picture,
// canvas, video, frame or background image with a box in the viewport. Read only for a frame
// of one colour: it costs a layout of the page's text. Answers "none" when nothing is shown.
constexpr const char* kContentExpr = R"js((function(){
var b=document.body,d=document.documentElement;if(!b)return 'none';
if(b.innerText.trim())return 'text';
var w=innerWidth,h=innerHeight,media=/^(img|canvas|video|iframe|frame|embed|object|svg|picture)$/i;
var shown=function(e){var r=e.getBoundingClientRect();
return r.width>=8&&r.height>=8&&r.right>0&&r.bottom>0&&r.left<w&&r.top<h;};
var pictured=function(e){return getComputedStyle(e).backgroundImage!=='none';};
if(pictured(d)||pictured(b))return 'background';
var all=b.getElementsByTagName('*');
for(var i=0;i<all.length&&i<2000;i++){var e=all[i];
if(media.test(e.tagName)&&shown(e))return 'media';
if(pictured(e)&&shown(e))return 'background';}
return 'none';})())js";

Result<json::Document> read(CDP& cdp, const Context& ctx, const char* expression) {
  auto text = cdp.evaluateIsolated(ctx, expression);
  if (!text) return fail(text.error());
  if (text->size() > kMaxReading) return fail("page reading too long");
  auto n = json::parse(*text);
  if (!n) return fail(n.error());
  return std::move(*n);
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

// The part of the page to capture, in CSS pixels.
struct View {
  double x = 0, y = 0, width = 0, height = 0;
};

bool usable(const View& v) { return v.width >= 1 && v.height >= 1 && v.width <= 1e5 && v.height <= 1e5; }

std::string clipParams(const View& v, double scale) {
  json::Writer w;
  w.beginObject().field("format", "png").field("captureBeyondViewport", false).key("clip").beginObject();
  w.field("x", v.x).field("y", v.y).field("width", v.width).field("height", v.height).field("scale", scale);
  w.endObject().endObject();
  return w.take();
}

Result<FrameSummary> capture(CDP& cdp, const Context& ctx, const View& view, int across) {
  double scale = std::min(1.0, across / view.width);
  auto shot = cdp.send(ctx, "", "Page.captureScreenshot", clipParams(view, scale));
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

}  // namespace

Result<FrameSummary> captureSmall(CDP& cdp, const Context& ctx, int across) {
  auto metrics = cdp.send(ctx, "", "Page.getLayoutMetrics");
  if (!metrics) return fail(metrics.error());
  auto n = json::parse(*metrics);
  if (!n) return fail(n.error());
  auto visual = n->find("cssVisualViewport");
  View v;
  if (!visual ||
      !json::Fields(*visual)("pageX", v.x)("pageY", v.y)("clientWidth", v.width)("clientHeight", v.height).status() ||
      !usable(v)) {
    return fail("capture: no usable viewport size");
  }
  return capture(cdp, ctx, v, across);
}

ScreenCheck::ScreenCheck(std::shared_ptr<Screen> screen, Logger log, Periods periods, MediaOrigin origin)
    : screen_(std::move(screen)), log_(std::move(log)), periods_(periods), origin_(std::move(origin)),
      pacing_(periods.reloadFirst, periods.reloadMost) {}

void ScreenCheck::Run(const Context& ctx) {
  if (periods_.interval <= Duration::zero()) return;
  while (sleep(ctx, periods_.interval)) check(ctx);
}

void ScreenCheck::check(const Context& ctx) {
  Screen::Shown s = screen_->shown();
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
  auto r = read(screen_->devtools(), limit, kMediaExpr);
  limit.cancel();
  std::string page;
  json::Node element;
  if (!r || !json::Fields(*r)("page", page)("media", element).status()) return std::nullopt;
  // Only the shell page's own answer counts: another page may show anything.
  if (!screen_->underLocal(page)) return std::nullopt;
  auto m = mediaOf(element);
  // A local copy is named by the content's own address: the one the screen's owner knows.
  auto name = m ? screen_->mediaName(m->url) : std::nullopt;
  if (name && origin_) {
    if (std::string own = origin_(*name); !own.empty()) m->url = std::move(own);
  }
  return m;
}

Look ScreenCheck::look(const Context& ctx, const Screen::Shown& s) {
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
  CDP& cdp = screen_->devtools();
  auto r = read(cdp, ctx, kStatusExpr);
  std::string page;
  std::int64_t status = 0;
  json::Node viewport;
  if (!r || !json::Fields(*r)("page", page)("status", status)("view", viewport).status()) return;
  // Chromium's own error page and a page still empty are the watchdog's to handle.
  if (!page.starts_with("http")) return;
  l.httpStatus = static_cast<int>(std::clamp<std::int64_t>(status, 0, 999));
  if (l.httpStatus >= 400) return;  // known from the navigation: no need to look
  View view;
  if (viewport.kind != json::Kind::Object ||
      !json::Fields(viewport)("x", view.x)("y", view.y)("width", view.width)("height", view.height).status() ||
      !usable(view)) {
    log_.info("screen check: no capture", {{"err", "no usable viewport size"}});
    return;
  }
  auto shot = capture(cdp, ctx, view, kCaptureAcross);
  if (!shot) {
    log_.info("screen check: no capture", {{"err", shot.error()}});
    return;
  }
  l.frame = *shot;
  if (shot->dominant < kBlankShare) return;
  auto shows = cdp.evaluateIsolated(ctx, kContentExpr);
  // Unknown is not blank: a false alarm reloads a working screen.
  l.pageContent = !shows || *shows != "none";
}

void ScreenCheck::act(const Context& ctx, const Screen::Shown& s, const Verdict& v) {
  std::string id = clip(s.contentID, kMaxPeerText);
  auto now = std::chrono::steady_clock::now();
  if (v.ok) {
    if (failed_ > 0) log_.info("screen check passes again", {{"content_id", id}});
    failed_ = 0;
    pacing_.passed(id, now);
    screen_->screenResult(s.version, s.url, "");
    return;
  }
  bool reload = pacing_.reload(id, now);
  ++failed_;
  if (failed_ == 1) {
    log_.warn("screen check failed", {{"content_id", id}, {"seen", v.seen}, {"reload", reload}});
  } else if (failed_ == 2) {
    log_.warn("screen check failed again; reporting error", {{"content_id", id}, {"seen", v.seen}, {"reload", reload}});
  } else if (reload) {
    auto next = std::chrono::round<std::chrono::seconds>(pacing_.wait(id, now));
    log_.info("screen check still failing; reloading", {{"content_id", id}, {"seen", v.seen}, {"next_reload_after", next}});
  }
  if (failed_ >= 2) screen_->screenResult(s.version, s.url, v.seen);
  if (!reload) return;
  Context limit = ctx.withTimeout(periods_.command);
  if (auto st = screen_->Reload(limit); !st) log_.warn("screen check: reload", {{"err", st.error()}});
  limit.cancel();
}

}  // namespace ztv::player
