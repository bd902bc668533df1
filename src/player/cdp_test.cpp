// The DevTools connection against a fake endpoint that misbehaves on purpose: identifiers,
// message shape, garbage, late and unknown replies, silence, oversize messages, event storms.
#include "player/cdp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "player/testing/fake_browser.hpp"
#include "player/limits.hpp"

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

TEST(CDP, SocketURLKeepsTheEndpointsHostAndPort) {
  struct Case {
    const char* base;
    const char* ws;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"http://127.0.0.1:9222", "ws://127.0.0.1:9222/devtools/page/AB12", "ws://127.0.0.1:9222/devtools/page/AB12"},
      {"http://127.0.0.1:9222", "ws://127.0.0.2:9222/devtools/page/AB12", "ws://127.0.0.1:9222/devtools/page/AB12"},
      {"http://127.0.0.1:9222", "wss://attacker.example:443/devtools/page/X?a=1", "ws://127.0.0.1:9222/devtools/page/X?a=1"},
      {"http://127.0.0.1:9222", "ws://user:pw@127.0.0.1:1/p", "ws://127.0.0.1:9222/p"},
      {"http://localhost", "ws://localhost:80/devtools/page/1", "ws://localhost/devtools/page/1"},
      {"https://kiosk.local:9443", "ws://kiosk.local:9443/devtools/page/1", "wss://kiosk.local:9443/devtools/page/1"},
      {"http://127.0.0.1:9222", "ws://127.0.0.1:9222", nullptr},
      {"http://127.0.0.1:9222", "", nullptr},
      {"http://127.0.0.1:9222", "not a url", nullptr},
      {"no-scheme:9222", "ws://127.0.0.1:9222/devtools/page/1", nullptr},
  };
  for (const auto& c : cases) {
    auto got = socketURL(c.base, c.ws);
    if (c.want) {
      ASSERT_TRUE(got) << c.ws << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.ws;
    } else {
      EXPECT_FALSE(got) << c.ws << " gave " << *got;
    }
  }
}

// A listening socket on another loopback address, standing in for another machine.
class OtherHost {
 public:
  OtherHost() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
    socklen_t len = sizeof a;
    if (ok_) ok_ = getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~OtherHost() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // True when some connection has reached it.
  bool dialled() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A target list that names another host gets the agent connected to its own endpoint only.
TEST(CDP, PageSocketIsDialledOnlyOnTheEndpoint) {
  OtherHost other;
  ASSERT_TRUE(other.ok()) << "cannot listen on 127.0.0.2";
  FakeBrowser fb;
  std::string elsewhere = "ws://127.0.0.2:" + std::to_string(other.port()) + "/devtools/page/p";
  fb.targets(R"([{"id":"p","type":"page","url":"about:blank","webSocketDebuggerUrl":")" + elsewhere + R"("}])");
  CDP cdp(fb.url(), Context::background(), quiet(), fast());
  auto r = cdp.send(Context::background().withTimeout(20s), "", "Test.where");
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(fb.connections(), 1);
  EXPECT_FALSE(other.dialled());
}

// A reply's error text ends up in the status and the log: a huge one is cut, on a character
// boundary.
TEST(CDP, ErrorReplyTextIsBounded) {
  FakeBrowser fb;
  std::string huge;
  for (int i = 0; i < (1 << 20); ++i) huge += "\u00e9";  // 2 MB of two-byte characters
  fb.answer([&](const json::Node& cmd, int) -> std::vector<std::string> {
    json::Writer w;
    w.beginObject().field("id", idOf(cmd)).key("error").beginObject().field("message", "x" + huge).endObject().endObject();
    return {w.take()};
  });
  CDP cdp(fb.url(), Context::background(), quiet(), fast());
  auto r = cdp.navigate(Context::background(), "http://x/");
  ASSERT_FALSE(r);
  std::string text = r.error().text();
  const std::string head = "cdp Page.navigate: x";
  ASSERT_TRUE(text.starts_with(head + "\u00e9")) << text.substr(0, 100);
  EXPECT_LE(text.size(), head.size() + kMaxPeerText + 3);
  ASSERT_TRUE(text.ends_with("\u2026"));
  // Whole characters only: the cut text is "x" and a run of é.
  std::string kept = text.substr(head.size(), text.size() - head.size() - 3);
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(kept, huge.substr(0, kept.size()));
}

TEST(CDP, ClipTable) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 5, "longe\u2026"},
      {"ab\u00e9", 3, "ab\u2026"},           // é would be split
      {"\u6f22\u6f22", 4, "\u6f22\u2026"},  // three-byte characters
      {"\U0001F600x", 3, "\u2026"},        // a four-byte character cut after three bytes
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.max), c.want) << c.in << " / " << c.max;
}

// A command whose reply nobody waits for: written at once, its late or missing reply harms
// nothing, and it never opens a connection itself.
TEST(CDP, PostWaitsForNoReplyAndNeverConnects) {
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    std::string method;
    (void)json::Fields(cmd)("method", method).status();
    if (method == "Test.silent") return {};
    return {FakeBrowser::reply(idOf(cmd), R"({"n":1})")};
  });
  CDP cdp(fb.url(), Context::background(), quiet(), fast(60s));
  auto none = cdp.post(Context::background(), "", "Test.silent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not connected");
  EXPECT_EQ(fb.connections(), 0);
  ASSERT_TRUE(cdp.send(Context::background(), "", "Test.open"));
  ASSERT_TRUE(cdp.post(Context::background(), "S", "Test.silent", R"({"a":1})"));
  ASSERT_TRUE(cdp.post(Context::background(), "", "Test.answered"));  // its reply is dropped
  auto next = cdp.send(Context::background(), "", "Test.next");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, R"({"n":1})");
  auto got = fb.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], R"({"id":2,"method":"Test.silent","params":{"a":1},"sessionId":"S"})");
  EXPECT_EQ(got[3], R"({"id":4,"method":"Test.next","params":{}})");
}

// Queued events are bounded by their bytes too: a few huge events fill the budget and the rest
// is refused (and handed to the hook for refused events) instead of being held.
TEST(CDP, EventBytesAreBounded) {
  FakeBrowser fb;
  constexpr int kEvents = 20;
  constexpr std::size_t kEventBytes = 256u << 10;
  const std::string pad(kEventBytes, 'p');
  fb.answer([&](const json::Node& cmd, int) -> std::vector<std::string> {
    std::vector<std::string> out;
    for (int i = 0; i < kEvents; ++i) {
      out.push_back(R"({"method":"Test.big","params":{"n":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}}");
    }
    out.push_back(FakeBrowser::reply(idOf(cmd)));
    return out;
  });
  std::vector<std::string> lines;
  std::mutex linesMu;
  CDP::Options o = fast(120s);  // megabytes of events take a while on a busy machine
  o.events = {.workers = 1, .queued = 1024, .bytes = 4 * kEventBytes};
  CDP cdp(fb.url(), Context::background(), Logger([&](std::string_view l) {
            std::lock_guard lk(linesMu);
            lines.emplace_back(l);
          }), o);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The one worker holds its event until every event has arrived; it is let go on every way out.
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } guard{release};
  std::atomic<int> handled{0}, refused{0};
  cdp.setHooks(
      [&](const std::string&, const std::string&, const std::string&) {
        released.wait();
        ++handled;
      },
      nullptr, [&](const std::string&, const std::string& method, const std::string& params) {
        EXPECT_EQ(method, "Test.big");
        EXPECT_GT(params.size(), kEventBytes);
        ++refused;
      });
  ASSERT_TRUE(cdp.send(Context::background(), "", "Test.storm"));  // its reply comes after the events
  release.set_value();
  // A close drops what is still queued, so the test lets the worker finish what it kept first.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       handled + refused < kEvents && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  cdp.close();
  EXPECT_GE(handled, 1);
  EXPECT_LE(handled, 4);  // one running and what fits in the budget with it
  EXPECT_EQ(handled + refused, kEvents);
  std::lock_guard lk(linesMu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("msg":"cdp event dropped")"), std::string::npos) << lines[0];
}

TEST(CDP, EvaluateStringAndScreenshotDecodeTheirResults) {
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    auto id = idOf(cmd);
    std::string expr;
    if (auto p = cmd.find("params")) (void)json::Fields(*p)("expression", expr).status();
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

// The isolated world is asked for on the page's main frame (its id is the page target's), and the
// expression is evaluated in the context it names, never in the page's own; the largest message
// read is reported.
TEST(CDP, EvaluateIsolatedRunsInTheWorldItAskedFor) {
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    auto id = idOf(cmd);
    std::string method;
    (void)json::Fields(cmd)("method", method).status();
    if (method == "Page.createIsolatedWorld") return {FakeBrowser::reply(id, R"({"executionContextId":42})")};
    return {FakeBrowser::reply(id, R"({"result":{"type":"string","value":")" + std::string(5000, 'v') + R"("}})")};
  });
  CDP cdp(fb.url(), Context::background(), quiet(), fast());
  EXPECT_EQ(cdp.largestMessage(), 0u);
  auto v = cdp.evaluateIsolated(Context::background(), "expr");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, std::string(5000, 'v'));
  auto got = fb.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"id":1,"method":"Page.createIsolatedWorld","params":{"frameId":"p","worldName":"ztv-agent","grantUniveralAccess":false}})");
  EXPECT_EQ(got[1], R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"expr","contextId":42,"returnByValue":true,"awaitPromise":false}})");
  EXPECT_GT(cdp.largestMessage(), 5000u);
  EXPECT_LT(cdp.largestMessage(), 5100u);
}

}  // namespace
}  // namespace ztv::player
