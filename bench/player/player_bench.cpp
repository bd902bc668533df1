// Latency of the desired-state road inside the agent: a "desired_state" message as the session
// reads it is decoded, its live content handed to Player::Apply, and the time until a fake
// browser reads "Page.navigate" off its socket is taken. Prints the median and the 99th
// percentile over a few hundred states. (The store's state.json write, a disk write, is not in it.)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cloud/records.hpp"
#include "player/player.hpp"
#include "state/records.hpp"
#include "testing/fake_servers.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  int states = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  Arrivals arrivals;
  // The target list and the page's WebSocket on one port, as the browser serves them.
  std::string listBody;
  ztv::testing::WsServer ws([&](ztv::testing::WsPeer& peer) {
    for (;;) {
      auto m = peer.read();
      if (!m) return;
      auto now = Clock::now();
      auto n = ztv::json::parse(*m);
      std::int64_t id = 0;
      std::string method;
      if (n) (void)ztv::json::Fields(*n)("id", id)("method", method).status();
      if (method == "Page.navigate") {
        std::lock_guard lk(arrivals.mu);
        arrivals.navigate = now;
        arrivals.cv.notify_all();
      }
      if (!peer.write(R"({"id":)" + std::to_string(id) + R"(,"result":{}})")) return;
    }
  }, 0, nullptr, [&](const ztv::testing::HttpExchange&) { return ztv::testing::HttpReply{.body = listBody}; });
  listBody = R"([{"type":"page","webSocketDebuggerUrl":"ws)" + ws.baseURL().substr(4) + R"(/devtools/page/bench"}])";
  ztv::player::Player player(ws.baseURL(), "http://127.0.0.1:8091", [](const ztv::Context&) -> ztv::Done { return {}; },
                             75s, 24h, ztv::Logger([](std::string_view) {}), ztv::Context::background());
  player.Apply(ztv::Context::background(), std::nullopt, 0, {});  // connects once, outside the figures

  std::vector<double> ms;
  for (int v = 1; v <= states; ++v) {
    std::string text = message(v);
    {
      std::lock_guard lk(arrivals.mu);
      arrivals.navigate.reset();
    }
    auto start = Clock::now();
    auto node = ztv::json::parse(text);
    ztv::cloud::Inbound in;
    if (!node || !ztv::cloud::decode(*node, in) || !in.State) return std::fprintf(stderr, "bad message\n"), 1;
    auto content = ztv::json::parse(in.State->Content.text);
    std::optional<ztv::state::Content> live;
    if (content && content->find("default")) {
      ztv::state::Content c;
      if (ztv::state::decode(*content->find("default"), c)) live = c;
    }
    ztv::state::Settings settings;
    if (auto s = ztv::json::parse(in.State->Settings.text)) (void)ztv::state::decode(*s, settings);
    player.Apply(ztv::Context::background().withTimeout(20s), live, in.State->Version, settings);
    std::unique_lock lk(arrivals.mu);
    if (!arrivals.cv.wait_for(lk, 20s, [&] { return arrivals.navigate.has_value(); })) {
      return std::fprintf(stderr, "no Page.navigate for version %d\n", v), 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*arrivals.navigate - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("desired state -> Page.navigate on the browser socket, %d states: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              states, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
  return 0;
}
