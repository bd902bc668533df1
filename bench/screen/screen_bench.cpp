// Cost of one screen check of a website at the kiosk's usual 1920×1080: the agent's CPU time per
// check (this process, every thread: DevTools reader, JSON, base64, PNG decode) and the wall time
// of the small capture in the browser, beside a full-size screenshot for comparison. Prints the
// median and the 95th percentile.
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "player/player.hpp"
#include "player/screen_check.hpp"
#include "testing/chromium.hpp"
#include "testing/fake_servers.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The process clock adds up user and system time of all threads, so work done off the calling
// thread still counts, while Chromium, running as processes of its own, does not. Only the
// difference of two readings means anything.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time of every process in the browser's process group (browser, renderer, GPU and utility
// processes), from /proc.
bool pidDir(const std::filesystem::directory_entry& e) {
  // A process's directory in /proc is named by its pid, digits only. The emptiness test is needed
  // because an empty name also yields npos.
  std::string name = e.path().filename().string();
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Finds the browser once, by the profile directory on its command line, and keeps its process
// group; each ms() then scans /proc afresh, so processes started later in that group are counted
// too. pgrp stays -1 when nothing matched, which the caller has to check.
struct BrowserCPU {
  long pgrp = -1;
  explicit BrowserCPU(const std::string& profile) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      if (!pidDir(e)) continue;
      std::ifstream cmd(e.path() / "cmdline");
      std::string line;
      // Arguments in cmdline are separated by NUL bytes: this takes the program name off, and the
      // rest is searched as one string.
      std::getline(cmd, line, '\0');
      std::string all((std::istreambuf_iterator<char>(cmd)), {});
      if (all.find("--user-data-dir=" + profile) == std::string::npos) continue;
      if (auto st = stat(e.path()); st.pgrp > 0) pgrp = st.pgrp;
      break;
    }
  }
  struct Stat {
    long pgrp = -1;
    double ms = 0;
  };
  // A process may exit between the directory listing and this read; the text is then empty and the
  // defaults come back, pgrp -1 and no time.
  static Stat stat(const std::filesystem::path& dir) {
    std::ifstream in(dir / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The second field is the command name in parentheses, which may itself hold spaces and
    // parentheses, so the fields are counted from the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 2));
    std::string f[13];
    for (auto& x : f) rest >> x;  // state ppid pgrp … stime: fields 3 to 15
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // f[0] is field 3, so f[2] is the process group and f[11] and f[12] are user and system ticks:
    // 120 and 30 ticks at 100 Hz make 1500 ms.
    return {std::atol(f[2].c_str()), (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) * 1e3 / ticks};
  }
  double ms() const {
    double total = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      if (!pidDir(e)) continue;
      // An unreadable process also reports -1, so the test for a positive group keeps it from
      // matching a browser that was not found.
      if (auto st = stat(e.path()); st.pgrp == pgrp && pgrp > 0) total += st.ms;
    }
    return total;
  }
};

double sinceMs(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Figures {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  // Sorts in place and picks by rank without interpolating: of 40 values 0.5 takes index 20, of 5
  // values 0.95 takes index 4, the largest. At least one value must have been added.
  double at(double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  }
};

constexpr const char* kPage =
    "<!doctype html><title>bench</title><style>body{margin:0;background:#123;color:#fc0;font:64px sans-serif}</style>"
    "<h1>Today's menu</h1><div style='height:300px;background:linear-gradient(90deg,#f00,#0f0,#00f)'></div>"
    "<p>A still page: the browser's CPU time between captures is then the captures' own.</p>";

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 5, so the figures are never empty.
  int checks = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  auto chrome = ztv::testing::Chromium::start();
  if (!chrome) return std::fprintf(stderr, "chromium: %s\n", chrome.error().text().c_str()), 1;
  ztv::testing::HttpServer site([](const ztv::testing::HttpExchange&) {
    return ztv::testing::HttpReply{.body = kPage, .contentType = "text/html"};
  });
  auto bg = ztv::Context::background();
  auto player = std::make_shared<ztv::player::Player>((*chrome)->cdpURL(), "http://127.0.0.1:1",
                                                      [](const ztv::Context&) -> ztv::Done { return {}; }, 75s, 24h,
                                                      ztv::Logger([](std::string_view) {}), bg);
  ztv::state::Content content{"bench", "Bench", "website", ztv::json::Raw{R"({"url":")" + site.url() + R"(/"})"}};
  player->Apply(bg, content, 1, {});
  // Headless keeps room for a window frame: the page gets exactly a 1080p screen.
  if (!player->devtools().send(bg.withTimeout(10s), "", "Emulation.setDeviceMetricsOverride",
                               R"({"width":1920,"height":1080,"deviceScaleFactor":1,"mobile":false})")) {
    return std::fprintf(stderr, "cannot set the viewport\n"), 1;
  }
  std::this_thread::sleep_for(2s);  // the page loads and paints once, outside the figures
  // Probes now, so that the status read next reflects the loaded page; an unhealthy one ends the
  // run before anything is measured.
  player->probe(bg);
  if (player->Status().State != "healthy") return std::fprintf(stderr, "player not healthy\n"), 1;
  ztv::player::ScreenCheck check(player, ztv::Logger([](std::string_view) {}), {});

  BrowserCPU browser((*chrome)->profile());
  if (browser.pgrp <= 0) return std::fprintf(stderr, "browser process not found\n"), 1;
  Figures cpu, wall, capture, full;
  double browserSmall = 0, browserFull = 0;
  for (int i = 0; i < checks; ++i) {
    // The CPU reading encloses the wall reading, and the scans of /proc by browser.ms() stay
    // outside both, since they cost this process time of its own.
    double c0 = cpuMs();
    auto t0 = Clock::now();
    check.check(bg.withTimeout(20s));
    wall.add(sinceMs(t0));
    cpu.add(cpuMs() - c0);
    double b1 = browser.ms();
    auto t1 = Clock::now();
    auto shot = ztv::player::captureSmall(player->devtools(), bg.withTimeout(20s));
    if (!shot) return std::fprintf(stderr, "capture: %s\n", shot.error().text().c_str()), 1;
    capture.add(sinceMs(t1));
    // One reading serves twice: it closes the small capture's interval and opens the full
    // screenshot's.
    double b2 = browser.ms();
    auto t2 = Clock::now();
    if (!player->Screenshot(bg.withTimeout(20s))) return std::fprintf(stderr, "screenshot failed\n"), 1;
    full.add(sinceMs(t2));
    // Summed rather than kept per capture, because the kernel counts in ticks: at 100 Hz one
    // capture shows as 0 or 10 ms, while 6 ticks over 40 checks give a mean of 1.5 ms.
    browserSmall += b2 - b1;
    browserFull += browser.ms() - b2;
  }
  // The loop does not look at what each check concluded; a page judged bad shows here, and the
  // figures are then not printed.
  if (player->Status().State != "healthy") return std::fprintf(stderr, "check failed the bench page\n"), 1;
  // The size is read back from the page, so the report shows the viewport really in force; a
  // failed evaluation prints "unknown" and does not fail the run.
  auto view = player->devtools().evaluateString(bg.withTimeout(5s), "innerWidth+'x'+innerHeight");
  std::printf("screen check of a website, viewport %s, %d checks (median / p95):\n",
              view ? view->c_str() : "unknown", checks);
  std::printf("  agent CPU per check          %7.2f / %7.2f ms\n", cpu.at(0.5), cpu.at(0.95));
  std::printf("  check wall time              %7.2f / %7.2f ms\n", wall.at(0.5), wall.at(0.95));
  std::printf("  small capture (~100 px)      %7.2f / %7.2f ms\n", capture.at(0.5), capture.at(0.95));
  std::printf("  full screenshot, for scale   %7.2f / %7.2f ms\n", full.at(0.5), full.at(0.95));
  std::printf("  browser CPU per small capture %6.1f ms, per full screenshot %6.1f ms (mean, %ld Hz ticks)\n",
              browserSmall / checks, browserFull / checks, sysconf(_SC_CLK_TCK));
  return 0;
}
