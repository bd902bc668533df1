// Latency of the desired-state road inside the agent: a "desired_state" message as the session
// reads it is decoded and applied, and the time until a fake browser reads "Page.navigate" off its
// socket is taken. Two figures, the median and the 99th percentile over a few hundred states each:
// the player alone (Player::Apply), and the whole agent (Agent::OnDesiredState: the store, the
// state files and their flushes, the view and the player). Run the second with
// LD_PRELOAD=<build>/bench/player/libztv_slow_fsync.so to give every fsync an SD card's 20 ms.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "base/json_decode.hpp"
#include "player/player.hpp"
#include "state/records.hpp"
#include "testing/fake_servers.hpp"
#include "testing/temp_dir.hpp"
#include "wire/records.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> navigate;
};

std::string message(int version) {
  return R"({"type":"desired_state","state":{"version":)" + std::to_string(version) +
         R"(,"name":"Bench","content":{"default":{"id":"c)" + std::to_string(version) +
         R"(","name":"Site","type":"website","config":{"url":"http://127.0.0.1:1/page/)" + std::to_string(version) +
         R"("}},"schedules":[],"source":"default"},"settings":{"refresh_seconds":0}}})";
}

// The fake browser: the target list and the page's WebSocket on one port, as the browser serves
// them; every "Page.navigate" read is stamped.
class Browser {
 public:
  Browser()
      : ws_([this](ztv::testing::WsPeer& peer) { serve(peer); }, 0, nullptr,
            [this](const ztv::testing::HttpExchange&) { return ztv::testing::HttpReply{.body = listBody_}; }) {
    listBody_ = R"([{"type":"page","webSocketDebuggerUrl":"ws)" + ws_.baseURL().substr(4) + R"(/devtools/page/bench"}])";
  }
  std::string url() const { return ws_.baseURL(); }
  void reset() {
    std::lock_guard lk(arrivals_.mu);
    arrivals_.navigate.reset();
  }
  std::optional<Clock::time_point> awaitNavigate() {
    std::unique_lock lk(arrivals_.mu);
    if (!arrivals_.cv.wait_for(lk, 20s, [&] { return arrivals_.navigate.has_value(); })) return std::nullopt;
    return arrivals_.navigate;
  }

 private:
  void serve(ztv::testing::WsPeer& peer) {
    for (;;) {
      auto m = peer.read();
      if (!m) return;
      auto now = Clock::now();
      auto n = ztv::json::parse(*m);
      std::int64_t id = 0;
      std::string method;
      if (n) (void)ztv::json::Fields(*n)("id", id)("method", method).status();
      if (method == "Page.navigate") {
        std::lock_guard lk(arrivals_.mu);
        arrivals_.navigate = now;
        arrivals_.cv.notify_all();
      }
      if (!peer.write(R"({"id":)" + std::to_string(id) + R"(,"result":{}})")) return;
    }
  }
  Arrivals arrivals_;
  std::string listBody_;
  ztv::testing::WsServer ws_;
};

std::optional<ztv::wire::DesiredState> decodeMessage(const std::string& text) {
  auto node = ztv::json::parse(text);
  ztv::wire::Inbound in;
  if (!node || !ztv::wire::decode(*node, in) || !in.State) return std::nullopt;
  return in.State;
}

// Times apply(version) from the message to the browser's read of "Page.navigate", per state.
template <typename Apply>
std::optional<std::vector<double>> measure(Browser& browser, int states, Apply apply) {
  std::vector<double> ms;
  for (int v = 1; v <= states; ++v) {
    browser.reset();
    auto start = Clock::now();
    if (!apply(v)) return std::fprintf(stderr, "bad message\n"), std::nullopt;
    auto navigate = browser.awaitNavigate();
    if (!navigate) return std::fprintf(stderr, "no Page.navigate for version %d\n", v), std::nullopt;
    ms.push_back(std::chrono::duration<double, std::milli>(*navigate - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

void report(const char* what, std::vector<double>& ms) {
  std::printf("%s, %zu states: median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, ms.size(), ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
}

bool playerAlone(Browser& browser, int states) {
  ztv::player::Player player(browser.url(), "http://127.0.0.1:8091", [](const ztv::Context&) -> ztv::Done { return {}; },
                             75s, 24h, ztv::Logger([](std::string_view) {}), ztv::Context::background());
  player.Apply(ztv::Context::background(), std::nullopt, 0, {});  // connects once, outside the figures
  auto ms = measure(browser, states, [&](int v) {
    auto state = decodeMessage(message(v));
    if (!state) return false;
    auto content = state->Content.read();
    std::optional<ztv::state::Content> live;
    if (content && content->find("default")) {
      ztv::state::Content c;
      if (ztv::state::decode(*content->find("default"), c)) live = c;
    }
    ztv::state::Settings settings;
    if (auto s = state->Settings.read()) (void)ztv::state::decode(*s, settings);
    player.Apply(ztv::Context::background().withTimeout(20s), live, state->Version, settings);
    return true;
  });
  if (ms) report("player: desired state -> Page.navigate on the browser socket", *ms);
  return ms.has_value();
}

bool wholeAgent(Browser& browser, int states) {
  ztv::testing::TempDir dir("ztv-bench-state");
  ztv::config::Config cfg = ztv::config::Defaults();
  cfg.StateDir = dir.path();
  cfg.Dev = true;
  cfg.CDPURL = browser.url();
  auto stop = ztv::Context::background().withCancel();
  auto agent = ztv::agent::buildAgent(cfg, ztv::Logger([](std::string_view) {}), stop);
  if (!agent) return std::fprintf(stderr, "agent not built\n"), false;
  // A first state connects to the browser, outside the figures.
  if (auto first = decodeMessage(message(0))) agent->OnDesiredState(*first);
  // States a little apart, as a control plane sends them: each is on disk before the next comes.
  auto ms = measure(browser, states, [&](int v) {
    auto state = decodeMessage(message(v));
    if (!state) return false;
    agent->OnDesiredState(*state);
    std::this_thread::sleep_for(20ms);
    return true;
  });
  stop.cancel();
  if (ms) report("agent: desired state -> Page.navigate on the browser socket (state files written)", *ms);
  return ms.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  int states = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  Browser browser;
  if (!playerAlone(browser, states)) return 1;
  if (!wholeAgent(browser, states)) return 1;
  return 0;
}
