// The screen check against a real headless Chromium, the real shell page and local sites: a site
// that answers 500, a site that turns white and draws again, an image whose origin fails, and
// content that must never be reported (a working image, a message, a playing video). Checks are
// run one by one by the test, so "two checks" means two calls, not a wait for a period.
#include "player/screen_check.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "local/http_server.hpp"
#include "local/server.hpp"
#include "player/player.hpp"
#include "testing/chromium.hpp"
#include "testing/eventually.hpp"
#include "testing/log_capture.hpp"

// A path of this build, generated beside the test (ztv_test_paths).
extern const char kMoodyPage[];

namespace ztv::player {
namespace {

using namespace std::chrono_literals;
using ztv::testing::Chromium;
using ztv::testing::eventually;

// A page that draws a coloured board, or goes white while the server says so (shared with the
// end-to-end test).
std::string moodyPage() {
  auto page = fs::readFile(kMoodyPage);
  EXPECT_TRUE(page) << page.error().text();
  return page ? *page : "";
}

// Records a few seconds of a canvas through MediaRecorder: a small WebM made by the browser itself.
constexpr const char* kRecordWebm = R"js((function(){ return new Promise(function(resolve, reject){
  var c = document.createElement('canvas'); c.width = 160; c.height = 90;
  var g = c.getContext('2d'), n = 0;
  function draw(){ g.fillStyle = 'hsl(' + (n * 37 % 360) + ',80%,50%)'; g.fillRect(0, 0, 160, 90);
    g.fillStyle = '#fff'; g.font = '40px sans-serif'; g.fillText(String(n), 20, 60); n++; }
  draw();
  var timer = setInterval(draw, 40);
  var rec = new MediaRecorder(c.captureStream(25), {mimeType: 'video/webm;codecs=vp8'});
  var parts = [];
  rec.ondataavailable = function(e){ parts.push(e.data); };
  rec.onerror = function(e){ reject(String(e)); };
  rec.onstop = function(){ clearInterval(timer);
    var r = new FileReader(); r.onload = function(){ resolve(String(r.result).split(',')[1]); };
    r.readAsDataURL(new Blob(parts, {type: 'video/webm'})); };
  rec.start(500); setTimeout(function(){ rec.stop(); }, 4000);
}); })())js";

// A picture that is one colour on purpose: black, 64×64.
std::string blackPng() {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = img.height = 64;
  img.format = PNG_FORMAT_GRAY;
  std::string px(64 * 64, '\0'), out(4096, '\0');
  png_alloc_size_t len = out.size();
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &len, 0, px.data(), 0, nullptr)) << img.message;
  out.resize(len);
  return out;
}

// A dark photo: noise in the darkest eighth of each channel, one colour to the judge's buckets.
std::string darkPng() {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = img.height = 64;
  img.format = PNG_FORMAT_RGB;
  std::string px(64 * 64 * 3, '\0'), out(64 * 64 * 4 + 1024, '\0');
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<char>((i * 7919) % 29);
  png_alloc_size_t len = out.size();
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &len, 0, px.data(), 0, nullptr)) << img.message;
  out.resize(len);
  return out;
}

// Dark pages that show something though nearly all their pixels are black at 100 pixels across.
const std::map<std::string, std::string> kDarkPages = {
    // A black page whose small text sits inside a frame: the top document has no text.
    {"/dark-frame",
     "<!doctype html><body style='margin:0;background:#000'>"
     "<iframe src='/inner' style='border:0;width:100vw;height:100vh;display:block'></iframe>"},
    // A clock drawn on a canvas, hands in dim grey.
    {"/clock",
     "<!doctype html><body style='margin:0;background:#000'><canvas id=c></canvas><script>"
     "var c=document.getElementById('c');c.width=innerWidth;c.height=innerHeight;var g=c.getContext('2d');"
     "g.strokeStyle='#333';g.lineWidth=3;g.beginPath();g.arc(innerWidth/2,innerHeight/2,60,0,7);"
     "g.moveTo(innerWidth/2,innerHeight/2);g.lineTo(innerWidth/2+40,innerHeight/2-20);g.stroke();"
     "document.title='drawn';</script>"},
    // A dark photo without any text, as an image and as a page's background.
    {"/photo", "<!doctype html><body style='margin:0;background:#000'><img src='/dark.png' style='width:100vw;height:100vh;display:block'>"},
    {"/backdrop", "<!doctype html><body style='margin:0;height:100vh;background:#000 url(/dark.png) center/cover'>"},
};

// A page whose scripts replace what a check would use, each answering 31 MiB or a lie.
constexpr const char* kHostileScript = R"js(
var big = 'x'.repeat(31 << 20);
JSON.stringify = function () { return big; };
String.prototype.slice = function () { return big; };
String.prototype.trim = function () { return big; };
String.prototype.toLowerCase = function () { return big; };
String = function () { return big; };
Array.prototype.push = function () { return big; };
performance.getEntriesByType = function () { return [{ responseStatus: 200 }]; };
Object.defineProperty(window, 'visualViewport', { get: function () { return { pageLeft: 0, pageTop: 0, width: 1e9, height: 1e9 }; } });
Object.defineProperty(HTMLImageElement.prototype, 'naturalWidth', { get: function () { return 64; } });
Object.defineProperty(HTMLImageElement.prototype, 'complete', { get: function () { return true; } });
Object.defineProperty(Element.prototype, 'tagName', { get: function () { return big; } });
window.ztvMedia = function () { return { kind: 'image', url: big, failed: false }; };
document.title = 'hostile';
)js";

class ScreenCheckBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Chromium::available()) GTEST_SKIP() << "chromium is not installed at " << Chromium::path();
    auto c = Chromium::start({"--window-size=1280,720", "--autoplay-policy=no-user-gesture-required"});
    ASSERT_TRUE(c) << c.error().text();
    chrome = std::move(*c);
    eye = std::make_unique<CDP>(chrome->cdpURL(), Context::background(), Logger([](std::string_view) {}),
                                CDP::Options{});
    auto l = local::HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text();
    shellHttp = std::move(*l);
    shellHttp->Serve(shell.Handler(), 5s);
    auto s = local::HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().text();
    site = std::move(*s);
    site->Serve([this](const local::HttpRequest& r) { return serveSite(r); }, 5s);
    player = std::make_shared<Player>(chrome->cdpURL(), "http://" + shellHttp->Addr(),
                                      [](const Context&) -> Done { return {}; }, 75s, 24h, lines.logger(),
                                      Context::background(), Player::Periods{});
    checker = std::make_unique<ScreenCheck>(player, lines.logger(),
                                            ScreenCheck::Periods{.interval = 1s, .videoGap = 1500ms});
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "log:\n" << lines.text();
    checker.reset();
    player.reset();
    if (eye) eye->close();
    if (site) site->Shutdown(1s);
    if (shellHttp) shellHttp->Shutdown(1s);
  }

  local::HttpResponse serveSite(const local::HttpRequest& r) {
    {
      std::lock_guard lk(mu);
      ++seen[r.target.substr(0, r.target.find('?'))];
    }
    if (r.target == "/flaky") {
      if (failing) return {500, {{"Content-Type", "text/html"}}, "<!doctype html><h1>Internal error</h1>"};
      return {200, {{"Content-Type", "text/html"}}, "<!doctype html><body style='background:#123;color:#fc0'><h1>Back</h1>"};
    }
    if (auto dark = kDarkPages.find(r.target); dark != kDarkPages.end()) {
      return {200, {{"Content-Type", "text/html"}}, dark->second};
    }
    if (r.target == "/inner") {
      return {200, {{"Content-Type", "text/html"}}, "<!doctype html><body style='background:#000;color:#444'><small>Open 9-17</small>"};
    }
    if (r.target == "/dark.png") return {200, {{"Content-Type", "image/png"}}, dark};
    if (r.target == "/hostile") {
      return {500, {{"Content-Type", "text/html"}}, std::string("<!doctype html><body style='background:#fff'><script>") + kHostileScript + "</script>"};
    }
    if (r.target == "/fail") return {500, {{"Content-Type", "text/html"}}, "<!doctype html><h1>Internal error</h1>"};
    if (r.target.starts_with("/img500")) return {500, {{"Content-Type", "text/plain"}}, "no image"};
    if (r.target == "/img") return {200, {{"Content-Type", "image/png"}}, image};
    if (r.target == "/clip.webm") {
      std::lock_guard lk(mu);
      return {200, {{"Content-Type", "video/webm"}}, webm};
    }
    if (r.target == "/mode") return {200, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}}, white ? "white" : "draw"};
    if (r.target == "/plain") {
      return {200, {{"Content-Type", "text/html"}}, "<!doctype html><body style='background:#fff'><small>Open 9-17</small>"};
    }
    if (r.target == "/moody") return {200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, moody};
    return {404, {}, "not found"};
  }
  int hits(const std::string& path) {
    std::lock_guard lk(mu);
    return seen[path];
  }
  std::string siteURL(const std::string& path) const { return "http://" + site->Addr() + path; }

  std::string eval(const std::string& expression) {
    auto r = eye->evaluateString(Context::background().withTimeout(5s), expression);
    return r ? *r : "";
  }
  // Shows content as the agent does: the view for the shell page, then the player.
  void show(const std::string& type, const std::string& config) {
    state::Content content{"c-" + type, "Item", type, json::Raw{config}};
    ++version;
    shell.Set([&](local::View& v) {
      v.Mode = "content";
      v.Version = version;
      v.Content = content;
    });
    player->Apply(Context::background(), content, version, {});
  }
  // The watchdog's check turns the new page "healthy" once the page is there and settled.
  void settle(const std::string& ready) {
    ASSERT_TRUE(eventually([&] { return eval(ready) == "yes"; })) << ready;
    player->probe(Context::background());
    ASSERT_EQ(player->Status().State, "healthy") << player->Status().LastError;
  }
  void checks(int n) {
    for (int i = 0; i < n; ++i) checker->check(Context::background());
  }
  std::string loaded(const char* selector, const char* test) {
    return std::string("(function(){var e=document.querySelector('") + selector + "');return e&&(" + test +
           ")?'yes':'no';})()";
  }

  std::unique_ptr<Chromium> chrome;
  std::unique_ptr<CDP> eye;
  ztv::testing::LogCapture lines;
  local::Server shell{Logger([](std::string_view) {})};
  std::unique_ptr<local::HttpServer> shellHttp, site;
  std::shared_ptr<Player> player;
  std::unique_ptr<ScreenCheck> checker;
  std::int64_t version = 0;
  std::atomic<bool> white{false};
  std::atomic<bool> failing{true};
  std::mutex mu;
  std::map<std::string, int> seen;  // requests per path
  const std::string image = blackPng();
  const std::string dark = darkPng();
  const std::string moody = moodyPage();
  std::string webm;
};

TEST_F(ScreenCheckBrowser, WebsiteThatAnswers500IsReportedWithItsStatus) {
  show("website", R"({"url":")" + siteURL("/fail") + R"("})");
  settle("document.readyState==='complete'&&location.pathname==='/fail'?'yes':'no'");
  int before = hits("/fail");
  checks(1);
  EXPECT_EQ(player->Status().State, "healthy");
  EXPECT_TRUE(lines.contains(R"("msg":"screen check failed")")) << lines.text();
  EXPECT_TRUE(lines.contains(R"("seen":"website answered HTTP 500")"));
  EXPECT_TRUE(eventually([&] { return hits("/fail") == before + 1; })) << "one reload";
  settle("document.readyState==='complete'?'yes':'no'");
  checks(1);
  auto st = player->Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.LastError, "website answered HTTP 500");
  // The watchdog's next good check keeps the finding; no second reload within the hour.
  player->probe(Context::background());
  EXPECT_EQ(player->Status().LastError, "website answered HTTP 500");
  checks(1);
  EXPECT_EQ(hits("/fail"), before + 1);
}

// A site that failed for a while and came back: the checks go on reloading it, with a growing
// wait (here a few milliseconds), and the first check that passes turns the status healthy.
TEST_F(ScreenCheckBrowser, WebsiteThatComesBackIsHealthyAgain) {
  checker = std::make_unique<ScreenCheck>(
      player, lines.logger(),
      ScreenCheck::Periods{.interval = 1s, .videoGap = 1500ms, .reloadFirst = 1ms, .reloadMost = 50ms});
  show("website", R"({"url":")" + siteURL("/flaky") + R"("})");
  std::string ready = "document.readyState==='complete'&&location.pathname==='/flaky'?'yes':'no'";
  settle(ready);
  checks(1);
  ASSERT_TRUE(eventually([&] { return hits("/flaky") == 2; })) << "reloaded";
  settle(ready);
  checks(1);
  EXPECT_EQ(player->Status().LastError, "website answered HTTP 500");
  ASSERT_TRUE(eventually([&] { return hits("/flaky") == 3; })) << "reloaded again while failing";
  ASSERT_TRUE(eventually([&] { return eval(ready) == "yes"; }));

  failing = false;  // the site is back; the screen still shows its error page
  checks(1);
  EXPECT_EQ(player->Status().State, "error");
  ASSERT_TRUE(eventually([&] { return eval("document.querySelector('h1')&&document.querySelector('h1').textContent") == "Back"; }))
      << "reloaded once more, now it comes";
  checks(1);
  EXPECT_EQ(player->Status().State, "healthy") << player->Status().LastError;
  EXPECT_EQ(player->Status().LastError, "");
  EXPECT_TRUE(lines.contains("screen check passes again"));
}

TEST_F(ScreenCheckBrowser, ABrowserThatStopsAnsweringOutweighsTheFinding) {
  show("website", R"({"url":")" + siteURL("/fail") + R"("})");
  settle("document.readyState==='complete'&&location.pathname==='/fail'?'yes':'no'");
  checks(2);
  ASSERT_EQ(player->Status().LastError, "website answered HTTP 500");
  chrome->kill();
  player->probe(Context::background());
  player->probe(Context::background());
  EXPECT_EQ(player->Status().State, "error");
  EXPECT_TRUE(player->Status().LastError.starts_with("browser unreachable: ")) << player->Status().LastError;
}

TEST_F(ScreenCheckBrowser, WebsiteThatTurnsWhiteIsBlankUntilItDrawsAgain) {
  show("website", R"({"url":")" + siteURL("/moody") + R"("})");
  settle("document.querySelector('h1')?'yes':'no'");
  checks(3);
  EXPECT_EQ(player->Status().State, "healthy") << "a drawing is never blank";
  EXPECT_FALSE(lines.contains("screen check failed"));

  white = true;
  ASSERT_TRUE(eventually([&] { return eval("document.querySelector('h1')?'no':'yes'") == "yes"; }));
  checks(2);  // the second one-colour frame is the first failed judgement: reload
  EXPECT_TRUE(lines.contains(R"("seen":"screen blank")")) << lines.text();
  EXPECT_EQ(player->Status().State, "healthy");
  ASSERT_TRUE(eventually([&] { return hits("/moody") == 2; })) << "reloaded";
  ASSERT_TRUE(eventually([&] { return eval("document.readyState==='complete'&&!document.querySelector('h1')?'yes':'no'") == "yes"; }));
  checks(1);
  EXPECT_EQ(player->Status().State, "error");
  EXPECT_EQ(player->Status().LastError, "screen blank");

  white = false;
  ASSERT_TRUE(eventually([&] { return eval("document.querySelector('h1')?'yes':'no'") == "yes"; }));
  checks(1);
  EXPECT_EQ(player->Status().State, "healthy");
  EXPECT_EQ(player->Status().LastError, "");
  EXPECT_TRUE(lines.contains("screen check passes again"));
}

TEST_F(ScreenCheckBrowser, ImageWhoseOriginFailsIsReportedWithoutItsQuery) {
  show("image", R"({"url":")" + siteURL("/img500?token=secret") + R"("})");
  settle(loaded("#content img", "e.complete"));
  checks(1);
  EXPECT_TRUE(lines.contains("screen check failed")) << lines.text();
  settle(loaded("#content img", "e.complete"));
  checks(1);
  auto st = player->Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.LastError, "image failed to load: " + siteURL("/img500"));
  EXPECT_EQ(lines.count("secret"), 0u);
}

TEST_F(ScreenCheckBrowser, WorkingImageMessagePlayingVideoAndPlainPageAreNeverReported) {
  auto recorded = eye->evaluateString(Context::background().withTimeout(30s), kRecordWebm);
  ASSERT_TRUE(recorded) << recorded.error().text();
  auto bytes = base64Decode(*recorded);
  ASSERT_TRUE(bytes && bytes->size() > 1000) << "a WebM from MediaRecorder";
  {
    std::lock_guard lk(mu);
    webm = *bytes;
  }

  show("image", R"({"url":")" + siteURL("/img") + R"("})");
  settle(loaded("#content img", "e.complete&&e.naturalWidth===64"));
  EXPECT_EQ(eval("JSON.stringify(ztvMedia())"), R"({"kind":"image","url":")" + siteURL("/img") + R"(","failed":false})");
  checks(3);
  show("message", R"({"text":"","bg":"#ffffff"})");
  settle(loaded("#content .msg", "true"));
  checks(3);
  show("video", R"({"url":")" + siteURL("/clip.webm") + R"(","loop":true})");
  settle(loaded("#content video", "e.currentTime>0"));
  // What the check reads: the playing video itself.
  EXPECT_NE(eval("JSON.stringify(ztvMedia())").find(R"("kind":"video","url":")" + siteURL("/clip.webm")),
            std::string::npos);
  checks(3);
  // A plain white page with a short line of text, nearly one colour at 100 pixels across.
  show("website", R"({"url":")" + siteURL("/plain") + R"("})");
  settle("document.readyState==='complete'&&location.pathname==='/plain'?'yes':'no'");
  checks(3);
  EXPECT_EQ(player->Status().State, "healthy") << player->Status().LastError;
  EXPECT_FALSE(lines.contains("screen check failed")) << lines.text();
}

// Dark content is no blank screen: nearly every pixel is black, but the page shows a frame, a
// canvas, a picture. None is reloaded nor reported.
TEST_F(ScreenCheckBrowser, DarkPagesWithContentAreNeverBlank) {
  for (const auto& [path, body] : kDarkPages) {
    SCOPED_TRACE(path);
    show("website", R"({"url":")" + siteURL(path) + R"("})");
    settle("document.readyState==='complete'&&location.pathname==='" + path +
           "'&&Array.prototype.every.call(document.images,function(i){return i.complete;})?'yes':'no'");
    auto shot = captureSmall(*eye, Context::background().withTimeout(10s));
    ASSERT_TRUE(shot) << shot.error().text();
    EXPECT_GE(shot->dominant, kBlankShare) << "the page is one colour to the capture";
    checks(3);
    EXPECT_EQ(hits(path), 1) << "no reload";
    EXPECT_EQ(player->Status().State, "healthy") << player->Status().LastError;
  }
  EXPECT_FALSE(lines.contains("screen check failed")) << lines.text();
}

// The page's scripts replace the builtins and DOM properties a check would use, with answers of
// 31 MiB or lies: the check still reads the page's true status and the shell page's true image,
// and nothing large ever comes over the player's DevTools connection.
TEST_F(ScreenCheckBrowser, APageThatReplacesBuiltinsCannotFakeOrFloodTheCheck) {
  show("website", R"({"url":")" + siteURL("/hostile") + R"("})");
  settle("document.title==='hostile'?'yes':'no'");
  checks(1);
  ASSERT_TRUE(eventually([&] { return hits("/hostile") == 2; })) << "reloaded";
  settle("document.readyState==='complete'&&document.title==='hostile'?'yes':'no'");
  checks(1);
  EXPECT_EQ(player->Status().LastError, "website answered HTTP 500") << lines.text();

  show("image", R"({"url":")" + siteURL("/img500") + R"("})");
  // The shell page itself taken over (as a frame that reached it could): its scripts lie.
  auto takeOver = [&] {
    settle(loaded("#content img", "e.complete"));
    ASSERT_TRUE(eye->evaluate(Context::background().withTimeout(10s), kHostileScript));
    ASSERT_EQ(eval("document.title"), "hostile");
  };
  takeOver();
  checks(1);
  ASSERT_TRUE(eventually([&] { return eval("document.title") == "Zentrova"; })) << "the shell page reloaded";
  takeOver();
  checks(1);
  EXPECT_EQ(player->Status().LastError, "image failed to load: " + siteURL("/img500")) << lines.text();
  EXPECT_LT(player->devtools().largestMessage(), 64u << 10);
}

// Once cached, an image is shown from the local server: a failure still names the content's own
// address, without credentials or query.
TEST_F(ScreenCheckBrowser, AFailedLocalCopyIsNamedByTheContentsAddress) {
  std::string own = "http://user:secret@" + site->Addr() + "/photo.png?sig=secret";
  checker = std::make_unique<ScreenCheck>(player, lines.logger(), ScreenCheck::Periods{.interval = 1s},
                                          [&](std::string_view name) { return name == "5f2c0d9a" ? own : ""; });
  for (const auto& [name, named] : {std::pair<std::string, std::string>{"5f2c0d9a", siteURL("/photo.png")},
                                    {"0000", "http://" + shellHttp->Addr() + "/media/0000"}}) {
    SCOPED_TRACE(name);
    show("image", R"({"url":"http://)" + shellHttp->Addr() + "/media/" + name + R"("})");
    settle(loaded("#content img", "e.complete"));
    checks(1);
    settle(loaded("#content img", "e.complete"));
    checks(1);
    EXPECT_EQ(player->Status().LastError, "image failed to load: " + named);
  }
  EXPECT_EQ(lines.count("secret"), 0u);
}

TEST_F(ScreenCheckBrowser, AForeignPageCannotSpeakForTheShell) {
  show("image", R"({"url":")" + siteURL("/img") + R"("})");
  settle(loaded("#content img", "e.complete"));
  // Another page that pretends to be the shell with a failed image.
  ASSERT_TRUE(eye->navigate(Context::background().withTimeout(10s), siteURL("/moody")));
  ASSERT_TRUE(eventually([&] { return eval("location.pathname") == "/moody"; }));
  ASSERT_TRUE(eye->evaluate(Context::background().withTimeout(5s),
                            "window.ztvMedia=function(){return {kind:'image',url:'x',failed:true};}"));
  checks(2);
  EXPECT_FALSE(lines.contains("screen check failed")) << lines.text();
}

// A blank website is not judged while the identify label is up or the screen is blanked for screen
// hours (both are the agent's own drawing), and is again afterwards.
TEST_F(ScreenCheckBrowser, NoJudgementUnderTheIdentifyLabelOrScreenHours) {
  white = true;
  show("website", R"({"url":")" + siteURL("/moody") + R"("})");
  settle("document.readyState==='complete'&&!document.querySelector('h1')?'yes':'no'");
  ASSERT_TRUE(player->Identify(Context::background().withTimeout(10s), "Lobby", 1h));
  checks(3);
  EXPECT_FALSE(lines.contains("screen check failed")) << "under the identify label";
  ASSERT_TRUE(player->Identify(Context::background().withTimeout(10s), "Lobby", 1ms));
  player->Blank(Context::background().withTimeout(10s), true);
  checks(3);
  EXPECT_FALSE(lines.contains("screen check failed")) << "blanked";
  player->Blank(Context::background().withTimeout(10s), false);
  ASSERT_TRUE(eventually([&] {
    return eval("String(location.pathname==='/moody'&&document.readyState==='complete'&&"
                "!document.querySelector('h1'))") == "true";
  }));
  checks(2);
  EXPECT_TRUE(lines.contains(R"("seen":"screen blank")")) << lines.text();
}

TEST_F(ScreenCheckBrowser, SmallCaptureIsAboutAHundredPixelsAcross) {
  show("website", R"({"url":")" + siteURL("/moody") + R"("})");
  settle("document.querySelector('h1')?'yes':'no'");
  auto shot = captureSmall(*eye, Context::background().withTimeout(10s));
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_EQ(shot->width, 100u);
  double height = 100 * std::stod(eval("String(innerHeight/innerWidth)"));
  EXPECT_NEAR(shot->height, height, 1.5);
  EXPECT_LT(shot->dominant, kBlankShare);
}

}  // namespace
}  // namespace ztv::player
