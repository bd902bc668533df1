// The DevTools connection against a fake endpoint that misbehaves on purpose: identifiers,
// message shape, garbage, late and unknown replies, silence, oversize messages, event storms.
#include "player/cdp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "player/testing/fake_browser.hpp"

namespace ztv::player {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;

Logger quiet() {
  return Logger([](std::string_view) {});
}

CDP::Options fast(Duration command = 10s) {
  CDP::Options o;
  o.commandTimeout = command;
  return o;
}

std::int64_t idOf(const json::Node& n) {
  std::int64_t id = 0;
  (void)json::Fields(n)("id", id).status();
  return id;
}

TEST(CDP, MessagesHaveTheirShapeAndIdentifiersNeverReset) {
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    std::string method;
    (void)json::Fields(cmd)("method", method).status();
    if (method == "Test.hangUp") return {"<close>"};
    return {FakeBrowser::reply(idOf(cmd), R"({"ok":true})")};
  });
  CDP cdp(fb.url() + "//", Context::background(), quiet(), fast());
  auto r = cdp.send(Context::background(), "", "Test.first");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, R"({"ok":true})");
  ASSERT_TRUE(cdp.send(Context::background(), "S-1", "Test.second", R"({"a":"<b>"})"));
  auto lost = cdp.send(Context::background(), "", "Test.hangUp");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().text().starts_with("cdp Test.hangUp: connection lost: ")) << lost.error().text();
  ASSERT_TRUE(cdp.send(Context::background(), "", "Test.again"));
  auto got = fb.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"id":1,"method":"Test.first","params":{}})");
  EXPECT_EQ(got[1], R"({"id":2,"method":"Test.second","params":{"a":"\u003cb\u003e"},"sessionId":"S-1"})");
  EXPECT_EQ(got[3], R"({"id":4,"method":"Test.again","params":{}})");
  EXPECT_EQ(fb.connections(), 2);
}

// Whatever comes before the real reply must neither break the connection nor answer the command.
TEST(CDP, UndecodableUnknownAndEmptyMessagesAreSkipped) {
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    auto id = idOf(cmd);
    return {"not json", "", "[1,2]", R"({"id":"one","result":{}})", R"({"id":)" + std::to_string(id) + R"(,"result":)",
            R"({"id":999,"result":{"wrong":true}})", R"({"id":0})", R"({"method":""})",
            R"({"id":)" + std::to_string(id) + R"(,"method":7})", FakeBrowser::reply(id, R"({"right":true})")};
  });
  CDP cdp(fb.url(), Context::background(), quiet(), fast());
  for (int i = 0; i < 2; ++i) {
    auto r = cdp.send(Context::background(), "", "Test.run");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, R"({"right":true})");
  }
  EXPECT_EQ(fb.connections(), 1);
}

TEST(CDP, ErrorReplyCarriesTheBrowsersMessage) {
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    return {R"({"id":)" + std::to_string(idOf(cmd)) + R"(,"error":{"code":-32000,"message":"Cannot navigate"}})"};
  });
  CDP cdp(fb.url(), Context::background(), quiet(), fast());
  auto r = cdp.navigate(Context::background(), "http://x/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cdp Page.navigate: Cannot navigate");
  EXPECT_FALSE(is(r.error(), ErrDeadlineExceeded));
}

// A reply that comes after its command gave up must not answer the next command.
TEST(CDP, LateReplyIsIgnoredAndDeadlineIsRecognisable) {
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    auto id = idOf(cmd);
    if (id == 1) return {};  // answered late, together with the next one
    return {FakeBrowser::reply(1, R"({"late":true})"), FakeBrowser::reply(id, R"({"n":2})")};
  });
  CDP cdp(fb.url(), Context::background(), quiet(), fast(300ms));
  auto first = cdp.send(Context::background(), "", "Test.slow");
  ASSERT_FALSE(first);
  EXPECT_TRUE(is(first.error(), ErrDeadlineExceeded));
  EXPECT_EQ(first.error().text(), "cdp Test.slow: context deadline exceeded");
  auto second = cdp.send(Context::background(), "", "Test.next");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, R"({"n":2})");
}

// A browser that takes the connection and never answers costs each command its time-out and
// nothing more: no reconnection storm, the same connection is used.
TEST(CDP, SilentBrowserCostsTheTimeoutPerCommand) {
  FakeBrowser fb;
  fb.answer([](const json::Node&, int) -> std::vector<std::string> { return {}; });
  CDP cdp(fb.url(), Context::background(), quiet(), fast(200ms));
  for (int i = 0; i < 3; ++i) {
    auto r = cdp.evaluateString(Context::background(), "1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().text();
  }
  EXPECT_EQ(fb.connections(), 1);
  EXPECT_EQ(fb.received().size(), 3u);
}

TEST(CDP, CallerCancellationEndsTheWait) {
  FakeBrowser fb;
  fb.answer([](const json::Node&, int) -> std::vector<std::string> { return {}; });
  CDP cdp(fb.url(), Context::background(), quiet(), fast(60s));
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    (void)fb.waitFor([](const auto& got) { return !got.empty(); });
    ctx.cancel();
  });
  auto r = cdp.send(ctx, "", "Test.wait");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
}

// The limit itself: a message just under 32 MiB (a screenshot) is read, one above ends only that
// connection, and the next command connects again.
TEST(CDP, ReadLimitEndsOnlyTheConnection) {
  constexpr std::size_t kLimit = 32u << 20;
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    auto id = idOf(cmd);
    std::string method;
    (void)json::Fields(cmd)("method", method).status();
    std::string head = R"({"id":)" + std::to_string(id) + R"(,"result":{"data":")";
    std::string tail = "\"}}";
    std::size_t size = method == "Test.big" ? kLimit : method == "Test.huge" ? kLimit + 1 : 0;
    if (size == 0) return {FakeBrowser::reply(id)};
    return {head + std::string(size - head.size() - tail.size(), 'A') + tail};
  });
  CDP cdp(fb.url(), Context::background(), quiet(), fast(120s));  // 32 MiB take a while on a busy machine
  auto big = cdp.send(Context::background(), "", "Test.big");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_GT(big->size(), kLimit - 100);
  auto huge = cdp.send(Context::background(), "", "Test.huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(),
            "cdp Test.huge: connection lost: websocket read: The WebSocket message exceeded the locally configured limit");
  ASSERT_TRUE(cdp.send(Context::background(), "", "Test.small"));
  EXPECT_EQ(fb.connections(), 2);
}

TEST(CDP, TwoFirstCommandsDialOnceAndConnectHookRunsOnce) {
  FakeBrowser fb;
  fb.listDelayMs = 300;  // both callers are inside the target lookup together
  CDP cdp(fb.url(), Context::background(), quiet(), fast());
  std::atomic<int> hooks{0};
  cdp.setHooks(nullptr, [&](const Context& ctx) {
    ++hooks;
    (void)cdp.send(ctx, "", "Hook.arm");
  });
  std::thread other([&] { EXPECT_TRUE(cdp.send(Context::background(), "", "Test.a")); });
  EXPECT_TRUE(cdp.send(Context::background(), "", "Test.b"));
  other.join();
  EXPECT_EQ(hooks, 1);
  auto got = fb.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(testing::methodOf(got[0]), "Hook.arm");  // before any command of the new connection
  // A second dial, if there was one, was closed normally.
  for (int code : fb.closeCodes()) EXPECT_EQ(code, 1000);
}

TEST(CDP, EventStormUsesBoundedWorkers) {
  FakeBrowser fb;
  constexpr int kEvents = 3000;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    std::vector<std::string> out;
    for (int i = 0; i < kEvents; ++i) out.push_back(R"({"method":"Test.event","params":{"n":)" + std::to_string(i) + "}}");
    out.push_back(FakeBrowser::reply(idOf(cmd)));
    return out;
  });
  std::vector<std::string> lines;
  std::mutex linesMu;
  CDP::Options o = fast();
  o.events = {.workers = 3, .queued = 50};
  CDP cdp(fb.url(), Context::background(), Logger([&](std::string_view l) {
            std::lock_guard lk(linesMu);
            lines.emplace_back(l);
          }), o);
  std::atomic<int> running{0}, most{0}, handled{0};
  cdp.setHooks(
      [&](const std::string&, const std::string& method, const std::string&) {
        EXPECT_EQ(method, "Test.event");
        int now = ++running;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(2ms);
        --running;
        ++handled;
      },
      nullptr);
  ASSERT_TRUE(cdp.send(Context::background(), "", "Test.storm"));
  cdp.close();  // waits for the workers
  EXPECT_LE(most, 3);
  EXPECT_GT(handled, 0);
  EXPECT_LT(handled, kEvents);  // the queue held 50; the rest was dropped, not queued without end
  std::lock_guard lk(linesMu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("msg":"cdp event dropped")"), std::string::npos) << lines[0];
}

TEST(CDP, CloseFailsWaitingCommandsAndRefusesNewOnes) {
  FakeBrowser fb;
  fb.answer([](const json::Node&, int) -> std::vector<std::string> { return {}; });
  CDP cdp(fb.url(), Context::background(), quiet(), fast(60s));
  std::thread closer([&] {
    (void)fb.waitFor([](const auto& got) { return !got.empty(); });
    cdp.close();
  });
  auto r = cdp.send(Context::background(), "", "Test.wait");
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cdp Test.wait: connection lost: cdp closed");
  EXPECT_FALSE(cdp.send(Context::background(), "", "Test.after"));
}

TEST(CDP, EndpointDownAndNoPage) {
  CDP down("http://127.0.0.1:1", Context::background(), quiet(), fast());
  auto r = down.send(Context::background(), "", "Test.x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("127.0.0.1:1"), std::string::npos) << r.error().text();
}

TEST(CDP, FirstPageTargetTable) {
  struct Case {
    const char* body;
    const char* wantURL;  // nullptr: an error
    const char* wantErr;
  } cases[] = {
      {R"([{"type":"iframe","webSocketDebuggerUrl":"ws://a"},{"type":"page","webSocketDebuggerUrl":"ws://b"},)"
       R"({"type":"page","webSocketDebuggerUrl":"ws://c"}])",
       "ws://b", nullptr},
      {R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://a"}])", nullptr, "no page target"},
      {"[]", nullptr, "no page target"},
      {R"([{"type":"Page","webSocketDebuggerUrl":"ws://a"}])", nullptr, "no page target"},
      {"<html>", nullptr, nullptr},
      {R"({"type":"page"})", nullptr, nullptr},
      {R"([{"type":1}])", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto t = firstPageTarget(c.body);
    if (c.wantURL) {
      ASSERT_TRUE(t) << c.body << ": " << t.error().text();
      EXPECT_EQ(t->WSURL, c.wantURL);
    } else {
      ASSERT_FALSE(t) << c.body;
      if (c.wantErr) {
        EXPECT_EQ(t.error().text(), c.wantErr);
      }
    }
  }
}

TEST(CDP, EvaluateStringAndScreenshotDecodeTheirResults) {
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    auto id = idOf(cmd);
    std::string expr;
    if (const auto* p = cmd.find("params")) (void)json::Fields(*p)("expression", expr).status();
    if (expr == "str") return {FakeBrowser::reply(id, R"({"result":{"type":"string","value":"a\u2028\"b"}})")};
    if (expr == "num") return {FakeBrowser::reply(id, R"({"result":{"type":"number","value":5}})")};
    if (expr == "undef") return {FakeBrowser::reply(id, R"({"result":{"type":"undefined"}})")};
    return {FakeBrowser::reply(id, R"({"data":"iVBORw0KGgo="})")};
  });
  CDP cdp(fb.url(), Context::background(), quiet(), fast());
  auto s = cdp.evaluateString(Context::background(), "str");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\u2028\"b");
  EXPECT_FALSE(cdp.evaluateString(Context::background(), "num"));
  auto u = cdp.evaluateString(Context::background(), "undef");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "");
  auto png = cdp.screenshot(Context::background());
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, "\x89PNG\r\n\x1a\n");
  auto got = fb.received();
  EXPECT_EQ(got[0], R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"str","returnByValue":true,"awaitPromise":true}})");
  EXPECT_EQ(got[3], R"({"id":4,"method":"Page.captureScreenshot","params":{"format":"png"}})");
}

}  // namespace
}  // namespace ztv::player
