// The player driving a real headless Chromium next to local HTTP servers: navigation, screenshots,
// reload, the identify label, landing hosts and drift, blanking, HTTP authentication in the page
// and in a cross-site frame, the restart back-off of a killed browser and a crashed renderer.
// Periods are shrunk through the constructor; every wait is on an observed event, with room for
// two busy cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <map>
#include <thread>

#include "base/base64.hpp"
#include "base/json_write.hpp"
#include "local/http_server.hpp"
#include "player/player.hpp"
#include "testing/log_capture.hpp"
#include "testing/chromium.hpp"
#include "testing/eventually.hpp"

namespace ztv::player {
namespace {

using namespace std::chrono_literals;
using ztv::testing::Chromium;
using ztv::testing::eventually;

// A local website whose handler the test writes; it counts the requests per path.
class Site {
 public:
  using Handler = std::function<local::HttpResponse(const local::HttpRequest&)>;
  explicit Site(Handler h, const std::string& host = "127.0.0.1", const std::string& listen = "127.0.0.1:0")
      : host_(host) {
    auto l = local::HttpServer::Listen(listen);
    EXPECT_TRUE(l) << l.error().text();
    http_ = std::move(*l);
    http_->Serve([this, h](const local::HttpRequest& r) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r);
      }
      return h(r);
    }, 5s);
  }
  ~Site() { http_->Shutdown(1s); }
  std::string url(const std::string& path = "/") const {
    std::string addr = http_->Addr();
    return "http://" + host_ + addr.substr(addr.find(':')) + path;
  }
  std::string origin() const { return url(""); }
  // Requests for the path; with an authorization value, only those that carried it.
  int hits(const std::string& path, const std::string* authorization = nullptr) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const local::HttpRequest& r) {
      bool match = path.ends_with("?") ? r.target.starts_with(path) : r.target == path;
      return match && (!authorization || local::header(r, "Authorization") == *authorization);
    }));
  }

 private:
  std::string host_;
  mutable std::mutex mu_;
  std::vector<local::HttpRequest> seen_;
  std::unique_ptr<local::HttpServer> http_;
};

local::HttpResponse html(const std::string& body) {
  return {200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, "<!doctype html>" + body};
}

local::HttpResponse page(const std::string& title) { return html("<title>" + title + "</title><p>" + title); }

std::vector<std::string> linesWith(const ztv::testing::LogCapture& log, std::string_view part) {
  std::vector<std::string> out;
  for (auto& l : log.lines()) {
    if (l.find(part) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Chromium::available()) GTEST_SKIP() << "chromium is not installed at " << Chromium::path();
    auto c = Chromium::start();
    ASSERT_TRUE(c) << c.error().text();
    chrome = std::move(*c);
    eye = std::make_unique<CDP>(chrome->cdpURL(), Context::background(), Logger([](std::string_view) {}),
                                CDP::Options{});
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "player log:\n" << lines.text();
    if (eye) eye->close();
    player.reset();
  }

  void makePlayer(const std::string& localBase, Duration watchdog = 75s, Player::Periods periods = {},
                  Restarter restarter = [](const Context&) -> Done { return {}; }) {
    player = std::make_unique<Player>(chrome->cdpURL(), localBase, std::move(restarter), watchdog, 24h,
                                      lines.logger(), Context::background(), periods);
  }

  // What the page says, read over a connection of the test's own; empty while it cannot tell.
  std::string eval(const std::string& expression) {
    auto r = eye->evaluateString(Context::background().withTimeout(5s), expression);
    return r ? *r : "";
  }
  bool showing(const std::string& url) {
    return eventually([&] { return eval("location.href") == url && eval("document.readyState") == "complete"; });
  }

  std::unique_ptr<Chromium> chrome;
  std::unique_ptr<CDP> eye;
  ztv::testing::LogCapture lines;
  std::unique_ptr<Player> player;
};

state::Content website(const std::string& url, const std::string& user = "", const std::string& password = "") {
  json::Writer w;
  w.beginObject().field("url", url);
  if (!user.empty()) w.key("auth").beginObject().field("username", user).field("password", password).endObject();
  w.endObject();
  return {"c1", "Site", "website", json::Raw{w.take()}};
}

std::pair<int, int> pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {be32(16), be32(20)};
}

TEST_F(Browser, ShellSiteScreenshotReloadAndIdentify) {
  Site shell([](const local::HttpRequest& r) { return page(r.target == "/blank" ? "blank" : "shell"); });
  Site site([](const local::HttpRequest&) { return page("site"); });
  makePlayer(shell.url(""));
  player->Apply(Context::background(), std::nullopt, 0, {});
  ASSERT_TRUE(showing(shell.url("/show")));
  player->Apply(Context::background(), website(site.url("/")), 1, {});
  ASSERT_TRUE(showing(site.url("/")));
  EXPECT_EQ(player->Status().URL, site.url("/"));

  auto png = player->Screenshot(Context::background().withTimeout(20s));
  ASSERT_TRUE(png) << png.error().text();
  auto [w, h] = pngSize(*png);
  EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h),
            eval("String(Math.round(innerWidth*devicePixelRatio))+'x'+Math.round(innerHeight*devicePixelRatio)"));

  ASSERT_EQ(eval("window.mark='set'"), "set");
  int before = site.hits("/");
  ASSERT_TRUE(player->Reload(Context::background()));
  EXPECT_TRUE(eventually([&] { return site.hits("/") > before && eval("typeof window.mark") == "undefined"; }));

  // The text holds what would close a script, break a string literal or inject markup.
  const std::string text = "Lobby \"A\" \\ 'B' </script><script>window.pwned=1</script>\u2028<b>x</b> é漢\");window.pwned=2;(\"";
  ASSERT_TRUE(player->Identify(Context::background(), text, 2s));
  ASSERT_TRUE(eventually([&] { return eval("(document.getElementById('ztv-identify')||{}).textContent") == text; }));
  EXPECT_EQ(eval("document.getElementById('ztv-identify').getAttribute('style')"),
            "position:fixed;inset:auto 24px 24px auto;z-index:2147483647;background:#0B1220;color:#fff;"
            "font:700 40px/1.2 system-ui, sans-serif;padding:20px 28px;border-radius:16px;border:4px solid #22C55E;"
            "box-shadow:0 20px 60px rgba(0,0,0,.5)");
  EXPECT_EQ(eval("String(document.getElementById('ztv-identify').children.length)"), "0");
  EXPECT_EQ(eval("typeof window.pwned"), "undefined");
  EXPECT_TRUE(eventually([&] { return eval("String(document.getElementById('ztv-identify'))") == "null"; }));
}

TEST_F(Browser, LandingHostIsAcceptedAndDriftIsBroughtBack) {
  Site shell([](const local::HttpRequest&) { return page("shell"); });
  Site landing([](const local::HttpRequest&) { return page("landing"); }, "localhost");
  Site entry([&](const local::HttpRequest&) {
    return local::HttpResponse{302, {{"Location", landing.url("/home")}}, ""};
  });
  Site elsewhere([](const local::HttpRequest&) { return page("elsewhere"); });
  makePlayer(shell.url(""));
  player->Apply(Context::background(), website(entry.url("/")), 1, {});
  ASSERT_TRUE(showing(landing.url("/home")));
  player->probe(Context::background());
  std::string host = landing.url("").substr(7);
  EXPECT_TRUE(lines.contains(R"("msg":"page redirected; accepting landing host","host":")" + host + R"(","want":")" +
                        entry.url("/") + "\""));
  EXPECT_EQ(player->Status().State, "healthy");
  player->probe(Context::background());  // still on the accepted host: nothing happens
  EXPECT_FALSE(lines.contains("page drifted"));

  ASSERT_TRUE(eye->navigate(Context::background().withTimeout(10s), elsewhere.url("/away")));
  ASSERT_TRUE(showing(elsewhere.url("/away")));
  player->probe(Context::background());
  EXPECT_TRUE(lines.contains(R"("msg":"page drifted; returning to desired url","from":")" + elsewhere.url("/away") + "\""));
  EXPECT_TRUE(showing(landing.url("/home")));
}

// A website on a closed port: Chromium shows its own error page, which is reported as an error
// (never accepted as the landing host) and loaded again at every check until the site answers.
TEST_F(Browser, ErrorPageOfAClosedPortIsReportedAndLoadedAgain) {
  Site shell([](const local::HttpRequest&) { return page("shell"); });
  std::string listen;
  {
    Site gone([](const local::HttpRequest&) { return page("gone"); });
    listen = gone.url("").substr(7);  // a port that was free a moment ago, now closed
  }
  const std::string url = "http://" + listen + "/";
  makePlayer(shell.url(""));
  player->Apply(Context::background(), website(url), 1, {});
  ASSERT_TRUE(eventually([&] { return eval("location.href").starts_with("chrome-error:"); })) << eval("location.href");
  player->probe(Context::background());
  auto st = player->Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.LastError, "browser shows an error page for " + url);
  EXPECT_FALSE(lines.contains("page redirected"));
  EXPECT_TRUE(lines.contains(R"("msg":"browser shows an error page; navigating again")"));

  Site site([](const local::HttpRequest&) { return page("back"); }, "127.0.0.1", listen);
  ASSERT_TRUE(eventually([&] {
    player->probe(Context::background());
    return eval("document.title") == "back";
  }));
  ASSERT_TRUE(showing(url));
  player->probe(Context::background());
  st = player->Status();
  EXPECT_EQ(st.State, "healthy");
  EXPECT_EQ(st.LastError, "");
}

// A killed browser that comes back on about:blank, or on the local page as the packaged kiosk
// starts, is sent to the website at top level by the first check over the new connection.
TEST_F(Browser, RestartedBrowserIsSentBackToTheWebsite) {
  Site shell([](const local::HttpRequest&) { return page("shell"); });
  Site site([](const local::HttpRequest&) { return page("site"); });
  makePlayer(shell.url(""));
  player->Apply(Context::background(), website(site.url("/")), 1, {});
  ASSERT_TRUE(showing(site.url("/")));
  for (bool onShell : {false, true}) {
    SCOPED_TRACE(onShell ? "started on the local page" : "started on about:blank");
    ASSERT_TRUE(chrome->restart());
    if (onShell) {
      ASSERT_TRUE(eye->navigate(Context::background().withTimeout(10s), shell.url("/show")));
    }
    ASSERT_TRUE(showing(onShell ? shell.url("/show") : "about:blank"));
    EXPECT_TRUE(eventually([&] {
      player->probe(Context::background());
      return eval("location.href") == site.url("/");
    }));
  }
  EXPECT_FALSE(lines.contains("page redirected"));
}

TEST_F(Browser, ShellPageComesBackBlankPageStaysAndBlankingStopsTheWatch) {
  Site shell([](const local::HttpRequest& r) { return page(r.target == "/blank" ? "blank" : "shell"); });
  Site site([](const local::HttpRequest&) { return page("site"); });
  Site foreign([](const local::HttpRequest&) { return page("foreign"); });
  makePlayer(shell.url("/"));
  player->Apply(Context::background(), std::nullopt, 0, {});
  ASSERT_TRUE(showing(shell.url("/show")));
  ASSERT_TRUE(eye->navigate(Context::background().withTimeout(10s), foreign.url("/")));
  ASSERT_TRUE(showing(foreign.url("/")));
  player->probe(Context::background());
  EXPECT_TRUE(showing(shell.url("/show")));

  ASSERT_TRUE(eye->navigate(Context::background().withTimeout(10s), shell.url("/blank")));
  ASSERT_TRUE(showing(shell.url("/blank")));
  int shows = shell.hits("/show");
  player->probe(Context::background());
  EXPECT_EQ(eval("location.href"), shell.url("/blank"));
  EXPECT_EQ(shell.hits("/show"), shows);

  // A website due for reload every second, and a foreign page while blanked: neither is acted on.
  state::Settings settings;
  settings.RefreshSeconds = 1;
  player->Apply(Context::background(), website(site.url("/")), 2, settings);
  ASSERT_TRUE(showing(site.url("/")));
  player->Blank(Context::background(), true);
  ASSERT_TRUE(showing(shell.url("/blank")));
  int loads = site.hits("/");
  ASSERT_TRUE(eventually([&] { return eval("new Promise(r=>setTimeout(()=>r('waited'),1100))") == "waited"; }));
  player->probe(Context::background());
  EXPECT_EQ(eval("location.href"), shell.url("/blank"));
  EXPECT_EQ(site.hits("/"), loads);
  ASSERT_TRUE(eye->navigate(Context::background().withTimeout(10s), foreign.url("/")));
  ASSERT_TRUE(showing(foreign.url("/")));
  player->probe(Context::background());
  EXPECT_EQ(eval("location.href"), foreign.url("/"));
  EXPECT_FALSE(lines.contains("page drifted"));

  player->Blank(Context::background(), false);
  EXPECT_TRUE(showing(site.url("/")));
  // Back from blank, the overdue reload happens at the next check.
  loads = site.hits("/");
  player->probe(Context::background());
  EXPECT_TRUE(eventually([&] { return site.hits("/") > loads; }));
}

// Credentials with everything that could break a string, a script or an encoding.
const std::string kUser = "op\"er\\ator</script>\u2028é";
const std::string kPassword = "pa\"ss\\w0rd</script><script>x()</script>\u2028漢";

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base64Encode(user + ":" + password);
}

local::HttpResponse protectedPage(const local::HttpRequest& r) {
  // The frame's page asks for more protected data until it gets it.
  if (r.target == "/framed" && local::header(r, "Authorization") == basic(kUser, kPassword)) {
    return html("<title>framed</title><script>function load(n){fetch('/framed-data?'+n).then(function(r){"
                "if(r.ok){document.title='framed ok'}else{setTimeout(function(){load(n+1)},200)}})}load(0)</script>");
  }
  if (local::header(r, "Authorization") != basic(kUser, kPassword)) {
    return {401, {{"WWW-Authenticate", R"(Basic realm="zone")"}, {"Content-Type", "text/html"}}, "<title>denied</title>"};
  }
  if (r.target.ends_with(".png")) return {204, {}, ""};
  return html("<title>secret ok</title><img src=\"" + r.target + ".png\">");
}

// Each step uses a site of its own: the browser keeps credentials that worked for an origin and
// sends them unasked, which would hide what the player does.
TEST_F(Browser, BasicAuthInThePageAndInAFrame) {
  Site secret(protectedPage), framed(protectedPage), refusing(protectedPage);
  // The shell page frames a protected site on another port, as it shows a website item of a slideshow.
  Site shell([&](const local::HttpRequest&) {
    return html("<title>shell</title><iframe src=\"" + framed.url("/framed") + "\"></iframe>");
  });
  makePlayer(shell.url(""));
  const std::string good = basic(kUser, kPassword);

  player->Apply(Context::background(), website(secret.url("/page"), kUser, kPassword), 1, {});
  ASSERT_TRUE(showing(secret.url("/page")));
  EXPECT_TRUE(eventually([&] { return eval("document.title") == "secret ok"; }));
  EXPECT_TRUE(eventually([&] { return secret.hits("/page.png", &good) > 0; }));

  json::Writer w;
  w.beginObject().key("items").beginArray();
  w.beginObject().field("type", "website").field("url", framed.url("/")).key("auth").beginObject();
  w.field("username", kUser).field("password", kPassword).endObject().endObject();
  w.endArray().endObject();
  player->Apply(Context::background(), state::Content{"c2", "Show", "slideshow", json::Raw{w.take()}}, 2, {});
  ASSERT_TRUE(showing(shell.url("/show")));
  EXPECT_TRUE(eventually([&] { return framed.hits("/framed-data?", &good) > 0; })) << framed.hits("/framed-data?");

  // A wrong password: answered once, then refused, and the status says so.
  player->Apply(Context::background(), website(refusing.url("/page"), kUser, "wrong"), 3, {});
  ASSERT_TRUE(eventually([&] { return !player->authError().empty(); }));
  player->probe(Context::background());
  auto st = player->Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.LastError, "http auth rejected by " + refusing.origin() + " (check the username and password)");

  // Without credentials the player stops answering: the browser is left with the site's refusal
  // (and, on a screen, its own login dialog).
  int answered = static_cast<int>(lines.count("http auth: answering challenge"));
  int asked = refusing.hits("/page");
  player->Apply(Context::background(), website(refusing.url("/page")), 4, {});
  EXPECT_TRUE(eventually([&] { return refusing.hits("/page") > asked; }));
  EXPECT_EQ(static_cast<int>(lines.count("http auth: answering challenge")), answered);
  EXPECT_EQ(static_cast<int>(lines.count("http auth rejected")), 1);
  EXPECT_EQ(refusing.hits("/page", &good), 0);

  for (const auto& l : lines.lines()) {
    EXPECT_EQ(l.find("w0rd"), std::string::npos) << l;
    EXPECT_EQ(l.find("ator"), std::string::npos) << l;
    EXPECT_EQ(l.find(base64Encode(kUser + ":" + kPassword)), std::string::npos) << l;
  }
}

TEST_F(Browser, KilledBrowserIsRestartedOnTheBackoffScheduleAndRecovers) {
  Site shell([](const local::HttpRequest&) { return page("shell"); });
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;
  wire::Player atFirstRestart;
  std::atomic<int> restartAfter{3};  // the call that really brings the browser back
  Player::Periods periods;
  periods.tick = 100ms;
  periods.check = 3s;
  periods.describe = 2s;
  periods.backoffCap = 12s;
  makePlayer(shell.url(""), 1s, periods, [&](const Context&) -> Done {
    std::size_t n;
    {
      std::lock_guard lk(mu);
      calls.push_back(std::chrono::steady_clock::now());
      n = calls.size();
    }
    if (n == 1) atFirstRestart = player->Status();
    if (static_cast<int>(n) == restartAfter) return chrome->restart();
    return fail("kiosk unit did not restart");
  });
  player->Apply(Context::background(), std::nullopt, 0, {});
  struct Watchdog {
    Context stop = Context::background().withCancel();
    std::thread thread;
    ~Watchdog() {
      stop.cancel();
      if (thread.joinable()) thread.join();
    }
  } watchdog;
  watchdog.thread = std::thread([&] { player->Run(watchdog.stop); });
  ASSERT_TRUE(eventually([&] { return player->Status().State == "healthy"; }));

  auto killed = std::chrono::steady_clock::now();
  chrome->kill();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return calls.size() >= 3;
  }));
  ASSERT_TRUE(eventually([&] {
    auto st = player->Status();
    return st.State == "healthy" && st.LastError.empty();
  }));
  EXPECT_EQ(player->Status().Restarts24h, 3);
  {
    std::lock_guard lk(mu);
    EXPECT_GE(calls[0] - killed, 1s - periods.tick);  // counted from the last good check
    EXPECT_GE(calls[1] - calls[0], 2s);
    EXPECT_GE(calls[2] - calls[1], 4s);
  }
  EXPECT_EQ(atFirstRestart.State, "error");
  EXPECT_TRUE(atFirstRestart.LastError.starts_with("browser unreachable: ")) << atFirstRestart.LastError;
  auto restartLines = linesWith(lines, R"("msg":"browser unhealthy; restarting kiosk")");
  ASSERT_EQ(restartLines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    std::string next = R"("next_restart_after":)" + std::to_string(2000000000ll << i) + "}";
    EXPECT_NE(restartLines[i].find(next), std::string::npos) << restartLines[i];
  }
  EXPECT_EQ(lines.count(R"("msg":"restart kiosk","err":"kiosk unit did not restart")"), 2u);
  EXPECT_TRUE(showing(shell.url("/show")));  // the fresh browser is sent back to the shell page

  // A good check reset the back-off: the next restart waits the watchdog time again.
  restartAfter = 4;
  chrome->kill();
  ASSERT_TRUE(eventually([&] { return lines.count("browser unhealthy; restarting kiosk") == 4; }));
  EXPECT_NE(linesWith(lines, "browser unhealthy; restarting kiosk")[3].find(R"("next_restart_after":2000000000})"),
            std::string::npos);
}

TEST_F(Browser, CrashedRendererIsBackWithoutTheWatchdog) {
  Site shell([](const local::HttpRequest&) { return page("shell"); });
  Site site([](const local::HttpRequest&) { return page("site"); });
  makePlayer(shell.url(""));
  player->Apply(Context::background(), website(site.url("/")), 1, {});
  ASSERT_TRUE(showing(site.url("/")));
  int loads = site.hits("/");
  (void)eye->send(Context::background().withTimeout(3s), "", "Page.crash");
  ASSERT_TRUE(eventually([&] { return lines.contains("browser page crashed; returning to desired url"); }));
  EXPECT_TRUE(eventually([&] { return site.hits("/") > loads; }));
  EXPECT_TRUE(showing(site.url("/")));
  EXPECT_EQ(player->Status().Restarts24h, 1);
}

}  // namespace
}  // namespace ztv::player
