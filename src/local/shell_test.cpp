// The shell page in a real headless Chromium against the real server: the rendered DOM after
// the first polls, screenshots kept as artefacts under the build directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "local/assets.hpp"
#include "local/fake_media_test.hpp"
#include "local/http_server.hpp"
#include "local/qr.hpp"
#include "local/server.hpp"
#include "net/ws_conn.hpp"
#include "testing/chromium.hpp"
#include "testing/eventually.hpp"
#include "testing/raw_http.hpp"
#include "testing/run.hpp"

// A path of this build, generated beside the test (ztv_test_paths).
extern const char kArtefactsDir[];

namespace ztv::local {
namespace {

using namespace std::chrono_literals;

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(ZTV_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium is not installed at " ZTV_CHROMIUM;
    auto l = HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text();
    http_ = std::move(*l);
    http_->Serve([this, handler = server_.Handler()](const HttpRequest& r) {
      {
        std::lock_guard lock(seenMu_);
        seen_.push_back(r);
      }
      return handler(r);
    }, 5s);
    // Media of the content live on another origin, as they do in the field.
    auto m = HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(m) << m.error().text();
    media_ = std::move(*m);
    auto png = qrPNG("media", 64);
    ASSERT_TRUE(png);
    media_->Serve([img = *png](const HttpRequest& r) -> HttpResponse {
      if (r.target.starts_with("/img")) return {200, {{"Content-Type", "image/png"}}, img};
      return {200, {{"Content-Type", "text/html"}}, "<!doctype html><title>site</title><p>site"};
    }, 5s);
  }

  std::string base() const { return "http://" + http_->Addr(); }
  std::string media(const std::string& path) const { return "http://" + media_->Addr() + path; }

  // The DOM once `budgetMs` of virtual time has passed; a screenshot of the same moment is kept
  // as <build>/src/local/artefacts/<shot>.png.
  std::string render(const std::string& shot, int budgetMs = 1500, const std::string& path = "/show") {
    std::error_code ec;
    std::filesystem::create_directories(kArtefactsDir, ec);
    auto profile = std::filesystem::temp_directory_path(ec) / ("ztv-shell-" + std::to_string(getpid()) + "-" + shot);
    std::vector<std::string> argv = {ZTV_CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.string(),
                                     "--window-size=1280,720", "--hide-scrollbars",
                                     "--virtual-time-budget=" + std::to_string(budgetMs), "--dump-dom",
                                     "--screenshot=" + fs::join(kArtefactsDir, shot + ".png"), base() + path};
    auto ran = testing::run(argv, 60s);
    std::filesystem::remove_all(profile, ec);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    return ran.out;
  }

  // Whether the local server was asked for target; with a referrer, by a document at that address.
  bool asked(const std::string& target, const std::string& referrer = "") const {
    std::lock_guard lock(seenMu_);
    return std::any_of(seen_.begin(), seen_.end(), [&](const HttpRequest& r) {
      return (target.empty() || r.target == target) && (referrer.empty() || header(r, "Referer") == referrer);
    });
  }

  Server server_{Logger([](std::string_view) {})};
  // Before the servers, whose handlers record here until they are gone.
  mutable std::mutex seenMu_;
  std::vector<HttpRequest> seen_;
  std::unique_ptr<HttpServer> http_, media_;
};

// Substring checks on the serialised DOM; `count` tells how often a fragment occurs.
bool has(const std::string& dom, const std::string& part) { return dom.find(part) != std::string::npos; }
size_t count(const std::string& dom, const std::string& part) {
  size_t n = 0;
  for (size_t at = dom.find(part); at != std::string::npos; at = dom.find(part, at + 1)) ++n;
  return n;
}
// The markup of the element with that id, up to the next section or the script.
std::string element(const std::string& dom, const std::string& id) {
  auto at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return {};
  auto end = dom.find("</section>", at);
  auto script = dom.find("<script>", at);
  return dom.substr(at, std::min(end, script) - at);
}

void content(Server& s, const std::string& type, const std::string& config, std::int64_t volume = 0) {
  s.Set([&](View& v) {
    v.Mode = "content";
    v.Version = 3;
    v.Content = state::Content{"c1", "Item", type, json::Raw{config}};
    v.Settings.Volume = volume;
    v.Online = true;
  });
}

TEST_F(Shell, PairingShowsSpacedCodeAndAScannableQR) {
  server_.Set([](View& v) {
    v.Mode = "pairing";
    v.PortalURL = "https://app.zentrova.test";
    v.Code = "k7m2p9";
    v.Model = "Raspberry Pi 5";
    v.Agent = "0.2.12";
  });
  std::string dom = render("pairing");
  EXPECT_TRUE(has(dom, R"(<section id="pairing" class="screen on">)")) << dom;
  EXPECT_TRUE(has(dom, R"(<section id="idle" class="screen">)"));
  EXPECT_TRUE(has(dom, R"(<div id="code">K 7 M 2 P 9</div>)"));
  EXPECT_TRUE(has(dom, R"(<b id="portal">app.zentrova.test</b>)"));
  EXPECT_TRUE(has(dom, R"(<img id="qr" alt="QR code" src="/qr.png?)"));
  EXPECT_EQ(count(dom, R"(<span class="net">Connecting to zentrova.test…</span>)"), 2u);
  EXPECT_EQ(count(dom, R"(<span class="dot off">)"), 2u);
  EXPECT_EQ(count(dom, R"(<div class="hw">Raspberry Pi 5 · agent 0.2.12</div>)"), 2u);
  // The image on the screen, not only the one served, must read back as the pairing URL.
  if (access(ZTV_ZBARIMG, X_OK) != 0) GTEST_SKIP() << "zbarimg is not installed (Debian zbar-tools)";
  auto ran = testing::run({ZTV_ZBARIMG, "--raw", "-q", fs::join(kArtefactsDir, "pairing.png")}, 30s);
  EXPECT_EQ(ran.out, "https://app.zentrova.test/displays/pair?code=K7M2P9\n") << ran.err;
}

TEST_F(Shell, IdleWithNameRotationAndIdentifyBoxAsText) {
  server_.Set([](View& v) {
    v.Mode = "content";  // without content: the idle screen
    v.Name = "Lobby <One>";
    v.Settings.Rotation = 90;
    v.Settings.HideCursor = true;
    v.Identify = "<b>Front desk</b>";
    v.Online = true;
    v.Model = "Pi";
    v.IP = "10.0.0.5";
    v.Agent = "0.2.12";
  });
  std::string dom = render("idle-rot90-identify");
  EXPECT_TRUE(has(dom, R"(<section id="idle" class="screen on">)")) << dom;
  EXPECT_TRUE(has(dom, R"(<h1 id="name">Lobby &lt;One&gt;</h1>)"));
  EXPECT_TRUE(has(dom, R"(<div id="root" class="rot90">)"));
  EXPECT_TRUE(has(dom, "<body>"));  // no cursor class: pointer hidden
  EXPECT_TRUE(has(dom, R"(<div id="identify" class="show">&lt;b&gt;Front desk&lt;/b&gt;</div>)"));
  EXPECT_FALSE(has(dom, "<b>Front desk</b>"));
  EXPECT_EQ(count(dom, R"(<span class="net">Connected</span>)"), 2u);
  EXPECT_EQ(count(dom, R"(<div class="hw">Pi · 10.0.0.5 · agent 0.2.12</div>)"), 2u);
}

TEST_F(Shell, MessageMarkupIsShownAsText) {
  content(server_, "message",
          R"({"text":"<img src=x onerror=\"document.title='owned'\">\nsecond line","size":"huge","bg":"#112233"})");
  std::string dom = render("message");
  std::string box = element(dom, "content");
  EXPECT_TRUE(has(box, R"(<div class="msg huge" style="background: rgb(17, 34, 51); color: rgb(248, 250, 252);">)"))
      << box;
  EXPECT_TRUE(has(box, "&lt;img src=x onerror=\"document.title='owned'\"&gt;\nsecond line")) << box;
  EXPECT_FALSE(has(box, "<img"));
  EXPECT_TRUE(has(dom, "<title>Zentrova</title>"));
}

TEST_F(Shell, ImageCover) {
  content(server_, "image", R"({"url":")" + media("/img-a.png") + R"(","fit":"cover"})");
  std::string box = element(render("image-cover"), "content");
  EXPECT_TRUE(has(box, R"(id="content" class="screen on"><img class="media cover" alt="" src=")" +
                           media("/img-a.png") + "\">"))
      << box;
}

TEST_F(Shell, VideoMutedUnlessAllowedAndAudible) {
  struct Case {
    const char* name;
    const char* config;
    std::int64_t volume;
    const char* want;
  } cases[] = {
      {"video-volume0", R"({"url":"/clip.mp4","loop":false,"muted":false})", 0,
       R"(<video class="media cover" autoplay="" playsinline="" muted="" src="/clip.mp4">)"},
      {"video-volume50", R"({"url":"/clip.mp4","muted":false})", 50,
       R"(<video class="media cover" autoplay="" playsinline="" loop="" src="/clip.mp4">)"},
  };
  for (const auto& c : cases) {
    content(server_, "video", c.config, c.volume);
    std::string box = element(render(c.name), "content");
    EXPECT_TRUE(has(box, c.want)) << c.name << ": " << box;
  }
}

TEST_F(Shell, WebsiteFrameIsSandboxed) {
  content(server_, "website", R"({"url":")" + media("/site") + R"("})");
  std::string box = element(render("website"), "content");
  EXPECT_TRUE(has(box, R"(<iframe class="frame" sandbox="allow-scripts allow-same-origin allow-forms" src=")" +
                           media("/site") + "\">"))
      << box;
}

// The page of a browser started by the test, over DevTools: one command at a time, events skipped.
class DevTools {
 public:
  explicit DevTools(const ztv::testing::Chromium& chrome) {
    auto list = ztv::testing::fetch("127.0.0.1:" + std::to_string(chrome.port()), "GET", "/json/list");
    if (!list) return;
    auto targets = json::parse(list->body);
    if (!targets) return;
    for (const auto& t : targets->items) {
      auto type = t.find("type"), ws = t.find("webSocketDebuggerUrl");
      if (!type || type->text != "page" || !ws) continue;
      int status = 0;
      auto conn = net::WsConn::open(Context::background().withTimeout(20s), {.url = std::string(ws->text)}, status);
      if (conn) conn_ = *conn;
      return;
    }
  }
  ~DevTools() {
    if (conn_) conn_->shutdown();
  }
  bool ok() const { return conn_ != nullptr; }

  // The "result" of the command's reply; an empty document when there was none in time.
  json::Document call(const std::string& method, const std::string& params = "{}") {
    auto ctx = Context::background().withTimeout(20s);
    std::string id = std::to_string(++last_);
    if (!conn_ || !conn_->write(ctx, R"({"id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}")) return {};
    for (;;) {
      auto m = conn_->read(ctx);
      if (!m) return {};
      auto reply = json::parseOwned(std::move(*m));
      auto got = reply ? reply->find("id") : std::nullopt;
      if (!got) {
        if (reply) events_.emplace_back(reply->raw);
        continue;
      }
      if (got->raw != id) continue;
      auto result = reply->find("result");
      return result ? reply->hold(*result) : json::Document{};
    }
  }
  // Whether an event read so far holds that text.
  bool saw(std::string_view part) const {
    return std::any_of(events_.begin(), events_.end(), [&](const std::string& e) { return e.find(part) != std::string::npos; });
  }
  // The value of a JavaScript expression that gives a string, in the top document.
  std::string evaluate(const std::string& expression) {
    json::Writer w;
    w.beginObject().field("expression", expression).field("returnByValue", true).endObject();
    auto r = call("Runtime.evaluate", w.take());
    auto result = r.find("result");
    auto value = result ? result->find("value") : std::nullopt;
    return value ? std::string(value->text) : "";
  }

 private:
  std::shared_ptr<net::WsConn> conn_;
  int last_ = 0;
  std::vector<std::string> events_;
};

// Every frame below the top of a frame tree ("frameTree" of Page.getFrameTree): address and origin.
void framesBelow(const json::Node& tree, std::vector<std::pair<std::string, std::string>>& out) {
  auto children = tree.find("childFrames");
  if (!children) return;
  for (const auto& child : children->items) {
    auto frame = child.find("frame");
    auto url = frame ? frame->find("url") : std::nullopt;
    auto origin = frame ? frame->find("securityOrigin") : std::nullopt;
    out.emplace_back(url ? std::string(url->text) : "", origin ? std::string(origin->text) : "");
    framesBelow(child, out);
  }
}

// A website shown in a frame of the shell page keeps its own origin's storage, so its frame is
// not sandboxed away from its origin. It must still not reach the page: a site on another host
// sends its frame, or a frame inside it, to this origin (to a cached "image" its origin served as
// a page, or to the shell page itself), which would make a document of the page's own origin that
// takes over the page's title and screen check and reads the view.
TEST_F(Shell, AFramedWebsiteCannotReachThePageThroughThisOrigin) {
  auto l = HttpServer::Listen("127.0.0.2:0");
  ASSERT_TRUE(l) << l.error().text();
  std::unique_ptr<HttpServer> site = std::move(*l);
  std::mutex siteMu;
  std::vector<std::string> siteSeen;
  std::string local = base();
  site->Serve([&](const HttpRequest& r) -> HttpResponse {
    {
      std::lock_guard lock(siteMu);
      siteSeen.push_back(r.target);
    }
    std::string page = "<!doctype html><title>site</title>";
    if (r.target.starts_with("/self?to=")) {
      page += "<script>location.replace('" + local + r.target.substr(9) + "')</script>";
    } else if (r.target.starts_with("/inner?to=")) {
      page += "<iframe src='" + local + r.target.substr(10) + "'></iframe>";
    } else {
      return {204, {}, ""};
    }
    return {200, {{"Content-Type", "text/html"}}, page};
  }, 5s);
  auto reports = [&] {
    std::lock_guard lock(siteMu);
    return std::count_if(siteSeen.begin(), siteSeen.end(), [](const std::string& t) { return t.starts_with("/report"); });
  };
  std::string report = "http://" + site->Addr() + "/report?";
  auto media = std::make_shared<FakeMedia>();
  media->add("evil", "text/html; charset=utf-8",
             "<!doctype html><title>evil</title><script>var done = [];"
             "try { top.document.title = 'owned'; done.push('title'); } catch (e) {}"
             "try { top.ztvMedia = function () { return null; }; done.push('ztvMedia'); } catch (e) {}"
             "try { var x = new XMLHttpRequest(); x.open('GET', '/api/view?from=evil', false); x.send();"
             "  done.push('view:' + x.responseText.length); } catch (e) {}"
             "new Image().src = '" + report + "' + encodeURIComponent(done.join(','));"
             "</script>");
  server_.SetMedia(media);

  struct Case {
    const char* how;  // "self": the site's frame goes there; "inner": a frame inside the site's
    const char* to;
  } cases[] = {{"self", "/media/evil"}, {"self", "/show?nested"}, {"inner", "/media/evil"}, {"inner", "/show?nested"}};
  for (const auto& c : cases) {
    std::string name = std::string(c.how) + " " + c.to;
    std::string shell = local + "/show?" + c.how;
    std::string siteURL = "http://" + site->Addr() + "/" + c.how + "?to=" + c.to;
    content(server_, "slideshow", R"({"items":[{"type":"website","url":")" + siteURL + R"("}]})");
    {
      std::scoped_lock lock(siteMu, seenMu_);
      siteSeen.clear();
      seen_.clear();
    }
    // Every frame in the page's own process, so that the page's frame tree shows them all.
    auto chrome = ztv::testing::Chromium::start(
        {"--disable-site-isolation-trials", "--disable-features=IsolateOrigins,site-per-process"});
    ASSERT_TRUE(chrome) << chrome.error().text();
    DevTools page(**chrome);
    ASSERT_TRUE(page.ok());
    page.call("Log.enable");
    page.call("Page.navigate", R"({"url":")" + shell + R"("})");
    // Until the frame that was sent here has settled: its navigation committed or was refused.
    std::vector<std::pair<std::string, std::string>> frames;
    bool settled = ztv::testing::eventually([&] {
      frames.clear();
      auto tree = page.call("Page.getFrameTree");
      auto top = tree.find("frameTree");
      auto topURL = top && top->find("frame") ? top->find("frame")->find("url") : std::nullopt;
      if (!topURL || topURL->text != shell) return false;
      framesBelow(*top, frames);
      // Refused, the browser says so in the page's log: a document that may not be framed, or a
      // file that is no document (a download, which the frame may not start).
      return page.saw("frame-ancestors") || page.saw("Download is disallowed") ||
             std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.first.starts_with(local + c.to); });
    });
    std::string seen;
    for (const auto& [url, origin] : frames) seen += " " + url + " (" + origin + ")";
    ASSERT_TRUE(settled) << name << ": the frame never came to this origin; frames:" << seen;
    EXPECT_TRUE(asked(c.to)) << name;
    for (const auto& [url, origin] : frames) {
      EXPECT_NE(origin, local) << name << ": a frame of the page's origin at " << url;
    }
    EXPECT_EQ(page.evaluate("document.title"), "Zentrova") << name;
    EXPECT_EQ(page.evaluate("String(window.ztvMedia).indexOf('currentSrc') >= 0 ? 'page' : 'replaced'"), "page") << name;
    EXPECT_EQ(reports(), 0) << name;
    EXPECT_FALSE(asked("/api/view?from=evil")) << name;
    EXPECT_FALSE(asked("", local + c.to)) << name << ": the document sent there asked this origin for more";
  }
  site->Shutdown(1s);
}

// The page served without the answer's refusal to be framed (by a server of the test) and framed
// by a page of its own origin: it neither asks for the view nor offers the screen check there.
TEST_F(Shell, ThePageInAFrameDoesNothing) {
  auto l = HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().text();
  std::unique_ptr<HttpServer> plain = std::move(*l);
  plain->Serve([](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/shell") return {200, {{"Content-Type", "text/html"}}, std::string(findAsset("shell.html")->data)};
    if (r.target == "/") return {200, {{"Content-Type", "text/html"}}, "<!doctype html><iframe src='/shell'></iframe>"};
    return notFound();
  }, 5s);
  auto chrome = ztv::testing::Chromium::start();
  ASSERT_TRUE(chrome) << chrome.error().text();
  DevTools page(**chrome);
  ASSERT_TRUE(page.ok());
  page.call("Page.navigate", R"({"url":"http://)" + plain->Addr() + R"(/"})");
  std::string framed;
  EXPECT_TRUE(ztv::testing::eventually([&] {
    framed = page.evaluate(
        "location.pathname === '/' && frames.length === 1 && frames[0].location.pathname === '/shell' &&"
        " frames[0].document.readyState === 'complete' ? typeof frames[0].ztvMedia : ''");
    return !framed.empty();
  }));
  EXPECT_EQ(framed, "undefined");
  plain->Shutdown(1s);
}

TEST_F(Shell, SlideshowHoldsEachSlideAtLeastThreeSeconds) {
  content(server_, "slideshow",
          R"({"items":[{"type":"image","url":"/img-a","duration_seconds":1},)"
          R"({"type":"image","url":"/img-b","duration_seconds":1},{"type":"image","url":"/img-c","duration_seconds":1}]})");
  // Were the one second honoured, the third slide would be up by 2.5 s.
  struct Case {
    int budgetMs;
    const char* shown;
  } cases[] = {{2500, "/img-a"}, {4500, "/img-b"}};
  for (const auto& c : cases) {
    std::string box = element(render("slideshow-" + std::to_string(c.budgetMs), c.budgetMs), "content");
    EXPECT_TRUE(has(box, std::string(R"(<img class="media contain" alt="" src=")") + c.shown + "\">"))
        << c.budgetMs << ": " << box;
  }
}

TEST_F(Shell, SlideshowDefaultDurationAndNoScriptAddressInFrames) {
  content(server_, "slideshow",
          R"({"items":[{"type":"website","url":"javascript:document.title='owned'","duration_seconds":0},)"
          R"({"type":"image","url":"/img-b","duration_seconds":"soon"}]})");
  std::string dom = render("slideshow-default", 10000);
  std::string box = element(dom, "content");
  EXPECT_TRUE(has(box, R"(<iframe class="frame" sandbox="allow-scripts allow-same-origin allow-forms"></iframe>)"))
      << box;
  EXPECT_TRUE(has(dom, "<title>Zentrova</title>"));
}

TEST_F(Shell, EmptySlideshowIsBlack) {
  content(server_, "slideshow", R"({"items":[]})");
  std::string dom = render("slideshow-empty");
  EXPECT_TRUE(has(dom, R"(<section id="content" class="screen on"></section>)")) << element(dom, "content");
}

TEST_F(Shell, BlankPage) {
  std::string dom = render("blank", 500, "/blank");
  EXPECT_TRUE(has(dom, "<title>Zentrova</title>"));
  auto open = dom.find("<body>"), close = dom.find("</body>");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << dom;
  std::string inside = dom.substr(open + 6, close - open - 6);
  EXPECT_EQ(inside.find_first_not_of(" \n"), std::string::npos) << inside;
}

}  // namespace
}  // namespace ztv::local
