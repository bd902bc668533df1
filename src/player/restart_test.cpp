// A restart of the browser on purpose against a real headless Chromium, stopped as the service
// manager stops the kiosk (SIGTERM to every process of the browser) and started again:
// the content is back on the new browser when RestartBrowser returns, without the watchdog, and
// neither the restart nor what the dying browser reports on its way counts as a failure or makes
// the browser young; a browser that comes back on its own does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <atomic>
#include <iterator>

#include "base/json_write.hpp"
#include "local/http_server.hpp"
#include "player/player.hpp"
#include "testing/chromium.hpp"
#include "testing/eventually.hpp"
#include "testing/log_capture.hpp"

namespace ztv::player {
namespace {

using namespace std::chrono_literals;
using ztv::testing::Chromium;
using ztv::testing::eventually;

std::string commandLine(const std::filesystem::path& process) {
  std::ifstream in(process / "cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process group of the browser with this profile (its main process: no child type), or -1.
pid_t browserGroup(const std::string& profile) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = commandLine(entry.path());
    if (cmdline.find("--user-data-dir=" + profile) == std::string::npos) continue;
    if (cmdline.find("--type=") != std::string::npos) continue;
    return ::getpgid(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return -1;
}

// The renderers in that process group.
std::vector<pid_t> renderers(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = static_cast<pid_t>(std::stol(name));
    if (::getpgid(pid) == group && commandLine(entry.path()).find("--type=renderer") != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

state::Content website(const std::string& url) {
  json::Writer w;
  w.beginObject().field("url", url);
  w.endObject();
  return state::Content{.ID = "site", .Name = "site", .Type = "website", .Config = {w.take()}};
}

TEST(RestartBrowser, OnPurposeShowsTheContentAgainAndIsNoFailure) {
  if (!Chromium::available()) GTEST_SKIP() << "chromium is not installed at " << Chromium::path();
  auto started = Chromium::start();
  ASSERT_TRUE(started) << started.error().text();
  std::unique_ptr<Chromium> chrome = std::move(*started);
  auto listening = local::HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(listening) << listening.error().text();
  std::unique_ptr<local::HttpServer> site = std::move(*listening);
  site->Serve([](const local::HttpRequest&) {
    return local::HttpResponse{200, {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}},
                               "<!doctype html><title>content</title><p>content"};
  }, 5s);
  const std::string url = "http://" + site->Addr() + "/";

  ztv::testing::LogCapture lines;
  int stops = 0;
  // A connection of the test's own hears the browser report its page crashed.
  std::atomic<bool> crashReported{false};
  CDP eye(chrome->cdpURL(), Context::background(), Logger([](std::string_view) {}), CDP::Options{});
  eye.setHooks([&](const std::string&, const std::string& method,
                   const std::string&) { crashReported = crashReported || method == "Inspector.targetCrashed"; },
               [&](const Context& ctx) { (void)eye.post(ctx, "", "Inspector.enable"); });
  Player* self = nullptr;
  wire::Player whileDown;
  // As systemctl restart: every process of the old browser gets SIGTERM, then a new one starts.
  auto restarter = [&](const Context&) -> Done {
    ++stops;
    // The worst order for the player: the renderer goes first, and the browser, still alive,
    // reports its page crashed.
    pid_t group = browserGroup(chrome->profile());
    if (group <= 0) return chrome->restart();
    for (pid_t renderer : renderers(group)) ::kill(renderer, SIGTERM);
    EXPECT_TRUE(eventually([&] { return crashReported.load(); }, 20s));
    ::kill(-group, SIGTERM);
    // The watchdog's checks while no browser answers are no failure either.
    self->probe(Context::background());
    self->probe(Context::background());
    whileDown = self->Status();
    return chrome->restart();
  };
  Player::Periods periods;
  periods.tick = 1h;  // no watchdog task runs here: the content must come back without it
  Player player(chrome->cdpURL(), "http://127.0.0.1:1", restarter, 75s, 24h, lines.logger(), Context::background(),
                periods);
  self = &player;
  auto showing = [&] {
    auto href = eye.evaluateString(Context::background().withTimeout(5s), "location.href");
    auto ready = eye.evaluateString(Context::background().withTimeout(5s), "document.readyState");
    return href && *href == url && ready && *ready == "complete";
  };

  player.Apply(Context::background().withTimeout(20s), website(url), 1, {});
  ASSERT_TRUE(eventually(showing));
  player.probe(Context::background());
  ASSERT_EQ(player.Status().State, "healthy");
  auto since = player.browserSince();

  auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(player.RestartBrowser(Context::background(), 60s));
  auto back = std::chrono::steady_clock::now();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(whileDown.State, "healthy");
  EXPECT_EQ(whileDown.LastError, "");
  ASSERT_TRUE(eventually(showing, 20s)) << "the new browser does not show the content";
  auto shown = std::chrono::steady_clock::now();
  std::cout << "restart on purpose: new browser showing the page after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back - from).count() << " ms, loaded after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(shown - from).count() << " ms\n";
  wire::Player status = player.Status();
  EXPECT_EQ(status.Restarts24h, 0) << lines.text();
  EXPECT_EQ(player.plannedRestarts(), 1);
  EXPECT_EQ(player.browserSince(), since);
  EXPECT_EQ(lines.count("browser page crashed"), 0u) << lines.text();
  EXPECT_EQ(lines.count("browser page closed"), 0u) << lines.text();

  // A browser that died and came back on its own is young, and counted.
  ASSERT_TRUE(chrome->restart());
  ASSERT_TRUE(eventually([&] {
    player.probe(Context::background());
    return player.browserSince() > since;
  }, 30s));
  ASSERT_TRUE(eventually(showing, 30s));
  EXPECT_EQ(player.plannedRestarts(), 1);
  site->Shutdown(1s);
}

}  // namespace
}  // namespace ztv::player
