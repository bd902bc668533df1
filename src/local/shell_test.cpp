// The shell page in a real headless Chromium against the real server: the rendered DOM after
// the first polls, screenshots kept as artefacts under the build directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.hpp"
#include "local/http_server.hpp"
#include "local/qr.hpp"
#include "local/server.hpp"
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
    http_->Serve(server_.Handler(), 5s);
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

  Server server_{Logger([](std::string_view) {})};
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
