/*
 * Plays the browser's side of DevTools from a test's script. One server hands out the target list
 * over HTTP and runs serve() for a page connection, which records a command, wakes waitFor(),
 * sends the queued events and then the answer. The test and the server's handlers share the list,
 * answer, queue and records under mu_, so a test can change the script while a client is
 * connected.
 */
#include "player/testing/fake_browser.hpp"

#include <chrono>
#include <thread>

#include "base/json_decode.hpp"

namespace ztv::player::testing {

using namespace std::chrono_literals;

// The target list and the page's WebSocket share one port, as in the browser.
FakeBrowser::FakeBrowser() {
  ws_ = std::make_unique<ztv::testing::WsServer>(
      [this](ztv::testing::WsPeer& p) { serve(p); }, 0, nullptr, [this](const ztv::testing::HttpExchange&) {
        // Sleeps before taking the lock, so a slow list holds up neither commands nor the test.
        if (int ms = listDelayMs; ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard lk(mu_);
        return ztv::testing::HttpReply{.body = list_};
      });
  // Needs the running server, since the page's address carries its port.
  targets(R"([{"id":"b","type":"background_page","url":"x","webSocketDebuggerUrl":"ws://127.0.0.1:1/no"},)"
          R"({"id":"p","type":"page","url":"about:blank","webSocketDebuggerUrl":")" +
          pageSocket() + R"("}])");
}

std::string FakeBrowser::url() const { return ws_->baseURL(); }

std::string FakeBrowser::pageSocket(const std::string& host) const {
  std::string base = ws_->baseURL();
  return "ws://" + host + base.substr(base.rfind(':')) + "/devtools/page/p";
}

void FakeBrowser::targets(std::string list) {
  std::lock_guard lk(mu_);
  list_ = std::move(list);
}

FakeBrowser::~FakeBrowser() { ws_.reset(); }

std::string FakeBrowser::reply(std::int64_t id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

void FakeBrowser::answer(Answer a) {
  std::lock_guard lk(mu_);
  answer_ = std::move(a);
}

void FakeBrowser::push(const std::string& message) {
  std::lock_guard lk(mu_);
  // Only queued: it goes out when the next command arrives, before that command's answer and on
  // the same connection.
  outbox_.push_back(message);
}

std::vector<std::string> FakeBrowser::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<int> FakeBrowser::closeCodes() const {
  std::lock_guard lk(mu_);
  return closeCodes_;
}

bool FakeBrowser::waitFor(const std::function<bool(const std::vector<std::string>&)>& pred) const {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, so it must not call received() or other locking methods; false means
  // the time ran out.
  return cv_.wait_for(lk, 30s, [&] { return pred(received_); });
}

void FakeBrowser::serve(ztv::testing::WsPeer& peer) {
  int number = ++connections_;
  for (;;) {
    auto msg = peer.read();
    if (!msg) {
      std::lock_guard lk(mu_);
      closeCodes_.push_back(peer.closeCode);
      return;
    }
    json::Document cmd = parsed(*msg);
    Answer a;
    std::vector<std::string> events;
    {
      std::lock_guard lk(mu_);
      received_.push_back(*msg);
      // Copied so that it runs unlocked and may itself call push() or answer().
      a = answer_;
      events.swap(outbox_);
    }
    cv_.notify_all();
    for (const auto& e : events) {
      if (!peer.write(e)) return;
    }
    std::vector<std::string> out;
    if (a) {
      out = a(cmd, number);
    } else {
      std::int64_t id = 0;
      (void)json::Fields(cmd)("id", id).status();
      out = {reply(id)};
    }
    for (const auto& m : out) {
      if (m == "<close>") return;
      if (m == "<hold>") return peer.hold();
      if (!peer.write(m)) return;
    }
  }
}

json::Document parsed(const std::string& text) {
  auto n = json::parse(text);
  return n ? *n : json::Document{};
}

std::string methodOf(const std::string& text) {
  std::string m;
  (void)json::Fields(parsed(text))("method", m).status();
  return m;
}

}  // namespace ztv::player::testing
