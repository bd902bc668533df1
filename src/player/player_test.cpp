// Address rules, credentials from content, and what the player tells a (fake) browser when it
// arms, disarms and answers authentication challenges.
#include "player/player.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "player/testing/fake_browser.hpp"
#include "player/limits.hpp"

namespace ztv::player {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;
using testing::methodOf;
using testing::parsed;

TEST(Addresses, HostOfAndSameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    const char* hostA;
    bool same;
  } cases[] = {
      {"https://Example.COM/path?q#f", "http://example.com/", "example.com", true},
      {"http://example.com:8080/x", "http://example.com/x", "example.com:8080", false},
      {"https://example.com?x=1", "https://example.com#top", "example.com", true},
      {"HTTPS://example.com/", "https://example.com/", "https:", false},  // only the lower-case scheme is removed
      {"example.com/a", "https://example.com", "example.com", true},
      {"", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostOf(c.a), c.hostA) << c.a;
    EXPECT_EQ(sameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(Addresses, OriginOf) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"  HTTPS://Example.COM:443/path/x?q=1#f \n", "https://example.com"},
      {"http://Example.com:80/", "http://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"https://example.com:80/", "https://example.com:80"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"example.com/path", ""},
      {"/relative", ""},
      {"mailto:someone@example.com", ""},
      {"http://", ""},
      {"http://exa mple.com/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(originOf(c.url), c.origin) << c.url;
}

TEST(Credentials, FromContent) {
  struct Case {
    const char* type;
    const char* config;
    std::vector<HttpAuth> want;
  } cases[] = {
      {"website", R"({"url":"https://A.example/x","auth":{"username":"u","password":"p"}})",
       {{"https://a.example", "u", "p"}}},
      {"website", R"({"url":"https://a.example","auth":{"password":"p"}})", {}},
      {"website", R"({"url":"https://a.example","auth":{"username":"u"}})", {{"https://a.example", "u", ""}}},
      {"website", R"({"url":"https://a.example","auth":{"username":5,"password":"p"}})", {}},
      {"website", R"({"url":"https://a.example","auth":"u:p"})", {}},
      {"website", R"({"url":7,"auth":{"username":"u"}})", {}},
      {"website", R"({"url":"no-scheme","auth":{"username":"u"}})", {}},
      {"website", R"([1])", {}},
      {"website", "", {}},
      {"image", R"({"url":"https://a.example","auth":{"username":"u"}})", {}},
      {"slideshow",
       R"({"items":[{"type":"website","url":"https://a.example/1","auth":{"username":"u1","password":"p1"}},)"
       R"({"type":"image","url":"https://b.example","auth":{"username":"x"}},"junk",)"
       R"({"type":"website","url":"https://c.example","auth":{"username":"u3"}},)"
       R"({"type":"website","url":"https://a.example/2","auth":{"username":"u2","password":"p2"}}]})",
       {{"https://a.example", "u1", "p1"}, {"https://c.example", "u3", ""}, {"https://a.example", "u2", "p2"}}},
      {"slideshow", R"({"items":{"type":"website"}})", {}},
      // Duplicate keys: the last spelling wins, as for the address the player navigates to.
      {"website", R"({"url":"https://a.example","URL":"https://b.example","auth":{"username":"u"}})",
       {{"https://b.example", "u", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(authsFromContent(c.type, json::Raw{c.config}), c.want) << c.config;
}

std::string site(const std::string& url, const std::string& user, const std::string& password) {
  json::Writer w;
  w.beginObject().field("url", url).key("auth").beginObject().field("username", user).field("password", password);
  w.endObject().endObject();
  return w.take();
}

state::Content website(const std::string& config) { return {"c1", "Site", "website", json::Raw{config}}; }

std::vector<std::string> methods(const std::vector<std::string>& got, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < got.size(); ++i) out.push_back(methodOf(got[i]));
  return out;
}

std::string sessionOf(const std::string& text) {
  std::string s;
  (void)json::Fields(parsed(text))("sessionId", s).status();
  return s;
}

class Auth : public ::testing::Test {
 protected:
  FakeBrowser fb;
  ztv::testing::LogCapture lines;
  std::unique_ptr<Player> player;
  void SetUp() override {
    // One event worker: events are handled in their order, so a test knows when one is done.
    Player::Periods periods;
    periods.cdp.events.workers = 1;
    player = std::make_unique<Player>(fb.url(), "http://127.0.0.1:8091/", [](const Context&) -> Done { return {}; },
                                      75s, 24h, lines.logger(), Context::background(), periods);
  }
  std::size_t count() { return fb.received().size(); }
  bool waitCount(std::size_t n) {
    return fb.waitFor([n](const auto& got) { return got.size() >= n; });
  }
};

// The secret holds what could break out of a string or a script and what an encoding could mangle.
const std::string kUser = "op\"er'\\ator</script>\u2028é";
const std::string kSecret = "s3cr\"et\\</script><script>x()</script>\u2028\u00e9\u6f22";

TEST_F(Auth, ArmsAnswersOnceCancelsARepeatAndReportsIt) {
  const std::string url = "http://127.0.0.1:9999/page";
  player->Apply(Context::background(), website(site(url, kUser, kSecret)), 1, {});
  auto got = fb.received();
  ASSERT_EQ(methods(got), (std::vector<std::string>{"Inspector.enable", "Target.setAutoAttach", "Fetch.enable",
                                                      "Page.navigate"}));
  EXPECT_EQ(parsed(got[1]).find("params")->raw, R"({"autoAttach":true,"waitForDebuggerOnStart":false,"flatten":true})");
  EXPECT_EQ(parsed(got[2]).find("params")->raw,
            R"({"handleAuthRequests":true,"patterns":[{"urlPattern":"http://127.0.0.1:9999/*","requestStage":"Request"}]})");
  EXPECT_TRUE(lines.contains(R"("msg":"http auth armed","origins":1)"));

  // The same request challenged twice: credentials once, then cancellation and the error.
  const std::string challenge =
      R"({"method":"Fetch.authRequired","sessionId":"F1","params":{"requestId":"r7","authChallenge":)"
      R"({"origin":"http://127.0.0.1:9999","scheme":"basic","realm":"zone"}}})";
  fb.push(challenge);
  fb.push(challenge);
  std::size_t before = count();
  ASSERT_TRUE(player->Reload(Context::background()));  // carries the events
  ASSERT_TRUE(waitCount(before + 3));
  got = fb.received();
  std::vector<json::Document> answers;
  for (const auto& m : got) {
    if (methodOf(m) == "Fetch.continueWithAuth") answers.push_back(parsed(m));
  }
  ASSERT_EQ(answers.size(), 2u);
  // The events run concurrently: whichever was answered first got the credentials.
  std::stable_partition(answers.begin(), answers.end(),
                        [](const auto& a) { return a.raw.find("ProvideCredentials") != std::string::npos; });
  auto give = answers[0].find("params")->find("authChallengeResponse");
  std::string response, user, password;
  ASSERT_TRUE(json::Fields(*give)("response", response)("username", user)("password", password).status());
  EXPECT_EQ(response, "ProvideCredentials");
  EXPECT_EQ(user, kUser);
  EXPECT_EQ(password, kSecret);
  EXPECT_EQ(answers[1].find("params")->find("authChallengeResponse")->raw, R"({"response":"CancelAuth"})");
  for (const auto& a : answers) EXPECT_EQ(sessionOf(std::string(a.raw)), "F1");
  EXPECT_EQ(player->authError(), "http auth rejected by http://127.0.0.1:9999 (check the username and password)");
  EXPECT_TRUE(lines.contains(R"("msg":"http auth rejected","origin":"http://127.0.0.1:9999","realm":"zone")"));

  // Re-applying the same credentials sends nothing but clears the error and the attempts.
  before = count();
  player->Apply(Context::background(), website(site(url, kUser, kSecret)), 1, {});
  EXPECT_EQ(count(), before);
  EXPECT_EQ(player->authError(), "");

  // Neither the password nor any part of it that an encoder would keep reaches the log.
  for (const auto& l : lines.lines()) {
    EXPECT_EQ(l.find("s3cr"), std::string::npos) << l;
    EXPECT_EQ(l.find("operator"), std::string::npos) << l;
  }
}

TEST_F(Auth, AttachedTargetsAreArmedAndDisarmed) {
  const std::string url = "http://127.0.0.1:9999/";
  player->Apply(Context::background(), website(site(url, "u", "p")), 1, {});
  fb.push(R"({"method":"Target.attachedToTarget","params":{"sessionId":"W1","targetInfo":{"type":"worker"}}})");
  fb.push(R"({"method":"Target.attachedToTarget","params":{"sessionId":"I1","targetInfo":{"type":"iframe"}}})");
  fb.push(R"({"method":"Fetch.requestPaused","sessionId":"I1","params":{"requestId":"q1"}})");
  fb.push(R"({"method":"Fetch.authRequired","params":{"requestId":"q2","authChallenge":{"origin":"http://other:1"}}})");
  std::size_t before = count();
  ASSERT_TRUE(player->Reload(Context::background()));
  ASSERT_TRUE(waitCount(before + 5));  // reload, two for the iframe, continue, cancel
  auto got = fb.received();
  std::multiset<std::string> seen;
  for (std::size_t i = before; i < got.size(); ++i) seen.insert(methodOf(got[i]) + "@" + sessionOf(got[i]));
  EXPECT_EQ(seen, (std::multiset<std::string>{"Page.reload@", "Fetch.enable@I1", "Target.setAutoAttach@I1",
                                              "Fetch.continueRequest@I1", "Fetch.continueWithAuth@"}));
  EXPECT_TRUE(lines.contains(R"("msg":"http auth: no credentials for origin","origin":"http://other:1")"));
  EXPECT_EQ(player->authError(), "");

  // Content without credentials: every known session is told to stop, the page first.
  fb.push(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"I1"}})");
  fb.push(R"({"method":"Fetch.requestPaused","params":{"requestId":"after-detach"}})");
  ASSERT_TRUE(player->Reload(Context::background()));
  ASSERT_TRUE(fb.waitFor([&](const auto& all) { return all.back().find("after-detach") != std::string::npos; }));
  before = count();
  player->Apply(Context::background(), website(R"({"url":"http://127.0.0.1:9999/"})"), 1, {});
  got = fb.received();
  std::vector<std::string> disarm;
  for (std::size_t i = before; i < got.size(); ++i) disarm.push_back(methodOf(got[i]) + "@" + sessionOf(got[i]));
  EXPECT_EQ(disarm, (std::vector<std::string>{"Fetch.disable@", "Fetch.disable@W1"}));
}

TEST_F(Auth, ReconnectionArmsBeforeTheFirstCommand) {
  player->Apply(Context::background(), website(site("http://127.0.0.1:9999/", "u", "p")), 1, {});
  fb.answer([](const json::Node& cmd, int connection) -> std::vector<std::string> {
    std::string method;
    std::int64_t id = 0;
    (void)json::Fields(cmd)("method", method)("id", id).status();
    if (connection == 1 && method == "Page.reload") return {"<close>"};
    return {FakeBrowser::reply(id)};
  });
  EXPECT_FALSE(player->Reload(Context::background()));
  std::size_t before = count();
  ASSERT_TRUE(player->Reload(Context::background()));
  auto got = fb.received();
  EXPECT_EQ(methods(got, before), (std::vector<std::string>{"Inspector.enable", "Target.setAutoAttach",
                                                            "Fetch.enable", "Page.reload"}));
  EXPECT_EQ(fb.connections(), 2);
}

// Addresses that are not http(s) never reach the browser: the shell page is shown instead.
TEST_F(Auth, NonWebAddressesAreNeverNavigated) {
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "chrome://settings", "data:text/html,x",
                          " JavaScript:alert(1)"}) {
    json::Writer w;
    w.beginObject().field("url", url).endObject();
    player->Apply(Context::background(), website(w.take()), 2, {});
    EXPECT_EQ(player->Status().URL, "http://127.0.0.1:8091/show") << url;
  }
  for (const auto& m : fb.received()) {
    if (methodOf(m) != "Page.navigate") continue;
    std::string target;
    (void)json::Fields(*parsed(m).find("params"))("url", target).status();
    EXPECT_EQ(target, "http://127.0.0.1:8091/show");
  }
}

TEST_F(Auth, SameVersionAndAddressNavigatesOnce) {
  state::Content c = website(R"({"url":"https://example.test/"})");
  player->Apply(Context::background(), c, 3, {});
  player->Apply(Context::background(), c, 3, {});
  player->Apply(Context::background(), c, 4, {});
  player->Apply(Context::background(), std::nullopt, 4, {});
  std::vector<std::string> navs;
  for (const auto& m : fb.received()) {
    if (methodOf(m) == "Page.navigate") navs.emplace_back(parsed(m).find("params")->raw);
  }
  EXPECT_EQ(navs, (std::vector<std::string>{R"({"url":"https://example.test/"})", R"({"url":"https://example.test/"})",
                                            R"({"url":"http://127.0.0.1:8091/show"})"}));
  auto st = player->Status();
  EXPECT_EQ(st.State, "loading");
  EXPECT_EQ(st.StateVersion, 4);
}

TEST_F(Auth, NavigationErrorIsTheStatus) {
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    std::int64_t id = 0;
    (void)json::Fields(cmd)("id", id).status();
    return {R"({"id":)" + std::to_string(id) + R"(,"error":{"message":"Cannot navigate to invalid URL"}})"};
  });
  player->Apply(Context::background(), std::nullopt, 1, {});
  auto st = player->Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.LastError, "navigate: cdp Page.navigate: Cannot navigate to invalid URL");
}

// A browser that never answers "Inspector.enable" must not hold up the navigation that opened
// the connection (desired-state application gives it a deadline of its own).
TEST_F(Auth, InspectorEnableDoesNotHoldUpNavigation) {
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    std::string method;
    std::int64_t id = 0;
    (void)json::Fields(cmd)("method", method)("id", id).status();
    if (method == "Inspector.enable") return {};
    return {FakeBrowser::reply(id)};
  });
  player->Apply(Context::background().withTimeout(10s), website(R"({"url":"https://example.test/"})"), 1, {});
  auto st = player->Status();
  EXPECT_EQ(st.State, "loading") << st.LastError;
  EXPECT_EQ(methods(fb.received()), (std::vector<std::string>{"Inspector.enable", "Page.navigate"}));
}

std::string pausedEvent(const std::string& id, std::size_t pad) {
  return R"({"method":"Fetch.requestPaused","sessionId":"S1","params":{"requestId":")" + id +
         R"(","request":{"url":"http://127.0.0.1:9999/x","postData":")" + std::string(pad, 'p') + "\"}}}";
}

// A peer that floods paused requests and never answers the agent's replies: the queue's byte
// budget holds, and every paused request is let go all the same (none is dropped unanswered),
// challenges included.
TEST(Peer, PausedRequestsAreAnsweredWhenTheQueueIsFull) {
  FakeBrowser fb;
  fb.answer([](const json::Node& cmd, int) -> std::vector<std::string> {
    std::string method;
    std::int64_t id = 0;
    (void)json::Fields(cmd)("method", method)("id", id).status();
    if (method.starts_with("Fetch.continue")) return {};  // never answered
    return {FakeBrowser::reply(id)};
  });
  ztv::testing::LogCapture lines;
  Player::Periods periods;
  periods.cdp.events = {.workers = 1, .queued = 2, .bytes = 1u << 20};
  periods.eventReply = 200ms;
  Player player(fb.url(), "http://127.0.0.1:8091", [](const Context&) -> Done { return {}; }, 75s, 24h,
                lines.logger(), Context::background(), periods);
  player.Apply(Context::background(),
               website(site("http://127.0.0.1:9999/", "u", "p")), 1, {});
  std::set<std::string> want;
  for (int i = 0; i < 30; ++i) {
    std::string id = "r" + std::to_string(i);
    fb.push(pausedEvent(id, i == 0 ? (2u << 20) : (200u << 10)));  // the first alone is above the budget
    want.insert(id);
  }
  for (int i = 0; i < 5; ++i) {
    std::string id = "a" + std::to_string(i);
    fb.push(R"({"method":"Fetch.authRequired","sessionId":"S1","params":{"requestId":")" + id +
            R"(","authChallenge":{"origin":"http://127.0.0.1:9999","scheme":"basic","realm":"z"}}})");
    want.insert(id);
  }
  ASSERT_TRUE(player.Reload(Context::background()));  // carries the events
  auto answered = [&](const std::vector<std::string>& got) {
    std::set<std::string> seen;
    for (const auto& m : got) {
      if (!methodOf(m).starts_with("Fetch.continue")) continue;
      std::string id;
      (void)json::Fields(*parsed(m).find("params"))("requestId", id).status();
      seen.insert(id);
    }
    return seen == want;
  };
  EXPECT_TRUE(fb.waitFor(answered));
  for (const auto& m : fb.received()) {
    if (methodOf(m) != "Fetch.continueWithAuth") continue;
    EXPECT_NE(m.find("ProvideCredentials"), std::string::npos) << m;  // answered as usual, not cancelled
    EXPECT_EQ(sessionOf(m), "S1");
  }
  EXPECT_TRUE(lines.contains(R"("msg":"cdp event dropped")"));
}

// Attached targets come with ids and in numbers the peer chooses: an id no browser makes is
// ignored, and only so many sessions are remembered (and later disarmed).
TEST_F(Auth, AttachedSessionsAreBounded) {
  player->Apply(Context::background(), website(site("http://127.0.0.1:9999/", "u", "p")), 1, {});
  const std::string huge(1 << 20, 'S');
  fb.push(R"({"method":"Target.attachedToTarget","params":{"sessionId":")" + huge + R"(","targetInfo":{"type":"iframe"}}})");
  const std::size_t extra = 20;
  for (std::size_t i = 0; i < kMaxSessions + extra; ++i) {
    fb.push(R"({"method":"Target.attachedToTarget","params":{"sessionId":"W)" + std::to_string(i) +
            R"(","targetInfo":{"type":"worker"}}})");
  }
  fb.push(R"({"method":"Fetch.requestPaused","params":{"requestId":"last"}})");
  ASSERT_TRUE(player->Reload(Context::background()));
  // One worker handles the events in order: the last one answered means all were handled.
  ASSERT_TRUE(fb.waitFor([](const auto& got) { return !got.empty() && got.back().find("\"last\"") != std::string::npos; }));
  EXPECT_TRUE(lines.contains(R"("msg":"cdp attached targets: limit reached; ignoring new ones")"));
  std::size_t before = count();
  player->Apply(Context::background(), website(R"({"url":"http://127.0.0.1:9999/"})"), 1, {});
  auto got = fb.received();
  std::size_t disables = 0;
  for (std::size_t i = before; i < got.size(); ++i) {
    EXPECT_LT(got[i].size(), 1000u);  // the huge id is never addressed
    if (methodOf(got[i]) == "Fetch.disable") ++disables;
  }
  EXPECT_EQ(disables, 1 + kMaxSessions);
  for (const auto& m : got) EXPECT_LT(m.size(), 1000u) << m.substr(0, 100);
}

std::string challengeFor(const std::string& request, const std::string& origin) {
  return R"({"method":"Fetch.authRequired","sessionId":"S","params":{"requestId":")" + request +
         R"(","authChallenge":{"origin":")" + origin + R"(","scheme":"basic","realm":"z"}}})";
}

// The record of challenges answered with credentials is bounded: past the limit the oldest is
// forgotten (its request would get the credentials once more), and an id no browser makes is
// cancelled without being kept.
TEST_F(Auth, AttemptRecordIsBounded) {
  const std::string origin = "http://127.0.0.1:9999";
  player->Apply(Context::background(), website(site(origin + "/", "u", "p")), 1, {});
  for (std::size_t i = 0; i <= kMaxAttempts; ++i) fb.push(challengeFor("r" + std::to_string(i), origin));
  fb.push(challengeFor("r0", origin));
  fb.push(challengeFor(std::string(kMaxPeerText + 1, 'R'), origin));
  fb.push(R"({"method":"Fetch.requestPaused","params":{"requestId":"last"}})");
  ASSERT_TRUE(player->Reload(Context::background()));
  ASSERT_TRUE(fb.waitFor([](const auto& got) { return !got.empty() && got.back().find("\"last\"") != std::string::npos; }));
  std::vector<std::string> answers;
  for (const auto& m : fb.received()) {
    if (methodOf(m) == "Fetch.continueWithAuth") answers.emplace_back(parsed(m).find("params")->find("authChallengeResponse")->raw);
  }
  ASSERT_EQ(answers.size(), kMaxAttempts + 3);
  EXPECT_NE(answers[kMaxAttempts + 1].find("ProvideCredentials"), std::string::npos);  // r0, forgotten
  EXPECT_EQ(answers[kMaxAttempts + 2], R"({"response":"CancelAuth"})");
  EXPECT_EQ(player->authError(), "");
  EXPECT_FALSE(lines.contains("http auth rejected"));
}

// What the browser says goes into the status (sent with every heartbeat) and the log: bounded,
// and cut on a character boundary.
TEST(Peer, BrowserTextsInStatusAndLogsAreBounded) {
  std::string huge;
  for (int i = 0; i < (100 << 10); ++i) huge += "\u00e9";  // 200 KB
  std::atomic<bool> failNavigation{true};
  FakeBrowser fb;
  fb.answer([&](const json::Node& cmd, int) -> std::vector<std::string> {
    std::string method;
    std::int64_t id = 0;
    (void)json::Fields(cmd)("method", method)("id", id).status();
    json::Writer w;
    w.beginObject().field("id", id);
    if (method == "Page.navigate" && failNavigation) {
      w.key("error").beginObject().field("message", huge + huge + huge + huge + huge + huge + huge + huge + huge + huge).endObject();
    } else if (method == "Runtime.evaluate") {
      w.key("result").beginObject().key("result").beginObject().field("type", "string");
      w.field("value", "http://elsewhere.test/" + huge).endObject().endObject();
    } else {
      w.key("result").beginObject().endObject();
    }
    return {w.endObject().take()};
  });
  ztv::testing::LogCapture lines;
  Player::Periods periods;
  periods.cdp.events.workers = 1;
  periods.landing = 0s;  // any foreign page is drift at once
  Player player(fb.url(), "http://127.0.0.1:8091", [](const Context&) -> Done { return {}; }, 75s, 24h,
                lines.logger(), Context::background(), periods);
  const std::string origin = "http://127.0.0.1:9999";
  player.Apply(Context::background(), website(site(origin + "/", "u", "p")), 1, {});
  auto st = player.Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_TRUE(st.LastError.starts_with("navigate: cdp Page.navigate: \u00e9")) << st.LastError.substr(0, 80);
  EXPECT_LE(st.LastError.size(), kMaxStatusText + 3);

  failNavigation = false;
  player.probe(Context::background());  // drifted to a huge address
  EXPECT_TRUE(lines.contains(R"("msg":"page drifted; returning to desired url","from":"http://elsewhere.test/)"));
  auto challenge = [&](const std::string& id, const std::string& from, const std::string& realm) {
    json::Writer w;
    w.beginObject().field("method", "Fetch.authRequired").key("params").beginObject().field("requestId", id);
    w.key("authChallenge").beginObject().field("origin", from).field("scheme", huge).field("realm", realm);
    w.endObject().endObject().endObject();
    return w.take();
  };
  fb.push(challenge("q1", origin, huge));             // answered: the realm is logged
  fb.push(challenge("q1", origin, huge));             // refused: the realm again
  fb.push(challenge("q2", origin + "/" + huge, "z"));  // no credentials: the origin is logged
  fb.push(R"({"method":"Fetch.requestPaused","params":{"requestId":"last"}})");
  ASSERT_TRUE(player.Reload(Context::background()));
  ASSERT_TRUE(fb.waitFor([](const auto& got) { return !got.empty() && got.back().find("\"last\"") != std::string::npos; }));
  EXPECT_TRUE(lines.contains(R"("msg":"http auth rejected")"));
  EXPECT_TRUE(lines.contains(R"("msg":"http auth: no credentials for origin")"));
  for (const auto& l : lines.lines()) EXPECT_LT(l.size(), 4096u) << l.substr(0, 200);
}

// A page whose address the test sets, as a browser shows it: "Page.navigate" moves it (to the
// error page for a site that is down), "Runtime.evaluate" reads it; a hang-up ends the
// connection as a killed browser does.
class Watch : public ::testing::Test {
 protected:
  std::mutex mu;
  std::string address = "about:blank";
  std::set<std::string> down;
  bool hangUp = false;
  FakeBrowser fb;
  ztv::testing::LogCapture lines;
  std::unique_ptr<Player> player;
  const std::string local = "http://127.0.0.1:8091";
  const std::string want = "http://site.test/start";

  void SetUp() override {
    fb.answer([this](const json::Node& cmd, int) -> std::vector<std::string> {
      std::string method;
      std::int64_t id = 0;
      (void)json::Fields(cmd)("method", method)("id", id).status();
      std::lock_guard lk(mu);
      if (std::exchange(hangUp, false)) return {"<close>"};
      json::Writer w;
      w.beginObject().field("id", id).key("result").beginObject();
      if (method == "Page.navigate") {
        std::string url;
        (void)json::Fields(*cmd.find("params"))("url", url).status();
        address = down.contains(url) ? "chrome-error://chromewebdata/" : url;
      } else if (method == "Runtime.evaluate") {
        w.key("result").beginObject().field("type", "string").field("value", address).endObject();
      }
      return {w.endObject().endObject().take()};
    });
    player = std::make_unique<Player>(fb.url(), local, [](const Context&) -> Done { return {}; }, 75s, 24h,
                                      lines.logger(), Context::background(), Player::Periods{});
  }
  void show(const std::string& url) {
    std::lock_guard lk(mu);
    address = url;
  }
  std::string showing() {
    std::lock_guard lk(mu);
    return address;
  }
  // The browser is killed and comes back on its start page; the next check finds the
  // connection gone, the one after connects again.
  void restartOn(const std::string& start) {
    {
      std::lock_guard lk(mu);
      hangUp = true;
      address = start;
    }
    player->probe(Context::background());
  }
  std::size_t navigations() {
    std::size_t n = 0;
    for (const auto& m : fb.received()) n += methodOf(m) == "Page.navigate";
    return n;
  }
};

TEST_F(Watch, ErrorPageIsAnErrorAndIsLoadedAgain) {
  {
    std::lock_guard lk(mu);
    down.insert(want);
  }
  player->Apply(Context::background(), website(R"({"url":")" + want + R"("})"), 1, {});
  ASSERT_EQ(showing(), "chrome-error://chromewebdata/");
  for (int i = 1; i <= 2; ++i) {
    player->probe(Context::background());
    auto st = player->Status();
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.LastError, "browser shows an error page for " + want);
    EXPECT_EQ(navigations(), 1u + i);  // loaded again at every check
  }
  EXPECT_EQ(lines.count(R"("msg":"browser shows an error page; navigating again","url":")" + want + "\""), 1u);
  {
    std::lock_guard lk(mu);
    down.clear();
  }
  player->probe(Context::background());  // still the error page: loaded again, now it comes
  EXPECT_EQ(showing(), want);
  player->probe(Context::background());
  auto st = player->Status();
  EXPECT_EQ(st.State, "healthy");
  EXPECT_EQ(st.LastError, "");
  EXPECT_FALSE(lines.contains("page redirected"));
}

TEST_F(Watch, BlankPageIsNeverALandingHost) {
  player->Apply(Context::background(), website(R"({"url":")" + want + R"("})"), 1, {});
  show("about:blank");  // the site has not answered yet
  player->probe(Context::background());
  EXPECT_FALSE(lines.contains("page redirected"));
  EXPECT_EQ(navigations(), 1u);
  show("http://landing.test/home");  // then redirects to its landing host
  player->probe(Context::background());
  EXPECT_TRUE(lines.contains(R"("msg":"page redirected; accepting landing host","host":"landing.test")"));
  EXPECT_EQ(navigations(), 1u);
  EXPECT_EQ(player->Status().State, "healthy");
  show("data:text/html,gone");  // not a web address: never where the site is
  player->probe(Context::background());
  EXPECT_EQ(navigations(), 2u);
  EXPECT_EQ(showing(), want);
}

// A browser restarted on about:blank or on the local page (as the kiosk starts) is sent back to
// the website by the first check over the new connection; without a new connection the local
// page is left alone, as before.
TEST_F(Watch, NewConnectionBringsTheWebsiteBack) {
  for (const std::string& start : {std::string("about:blank"), local + "/show", local + "/"}) {
    SCOPED_TRACE(start);
    player->Apply(Context::background(), website(R"({"url":")" + want + R"("})"), 1, {});
    show(start);
    std::size_t before = navigations();
    player->probe(Context::background());
    if (start.starts_with(local)) {
      EXPECT_EQ(navigations(), before);
    }
    restartOn(start);
    player->probe(Context::background());
    EXPECT_EQ(showing(), want);
    EXPECT_EQ(navigations(), before + 1);
    player->probe(Context::background());  // and stays
    EXPECT_EQ(navigations(), before + 1);
  }
}

TEST_F(Watch, NewConnectionWhileBlankedShowsTheBlankPage) {
  player->Apply(Context::background(), website(R"({"url":")" + want + R"("})"), 1, {});
  player->Blank(Context::background(), true);
  ASSERT_EQ(showing(), local + "/blank");
  restartOn(local + "/");
  player->probe(Context::background());
  EXPECT_EQ(showing(), local + "/blank");
  player->Blank(Context::background(), false);
  EXPECT_EQ(showing(), want);
}

// The local server serves more than the shell page (cached media, its API): a kiosk sent to one
// of those addresses at top level shows no content and is brought back; the shell page's own
// addresses are left alone.
TEST_F(Watch, OnlyTheShellPageIsLocalContent) {
  struct Case {
    std::string type, at;
    bool back;
  };
  const Case cases[] = {
      {"image", "/media/5f2c0d9a1b", true},
      {"image", "/media/5f2c0d9a1b?v=1#x", true},
      {"image", "/api/view", true},
      {"image", "/showing", true},
      {"image", "/show", false},
      {"image", "/show?x=1#top", false},
      {"image", "/", false},
      {"image", "", false},
      {"website", "/media/5f2c0d9a1b", true},
      {"website", "/api/view", true},
      {"website", "/show", false},
  };
  std::int64_t version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " at " + c.at);
    std::string target = c.type == "website" ? want : local + "/show";
    state::Content content{"c1", "Item", c.type,
                           json::Raw{c.type == "website" ? R"({"url":")" + want + R"("})" : R"({"url":"http://img.test/a.png"})"}};
    player->Apply(Context::background(), content, ++version, {});
    ASSERT_EQ(showing(), target);
    player->probe(Context::background());
    show(local + c.at);
    std::size_t before = navigations();
    player->probe(Context::background());
    EXPECT_EQ(navigations(), before + (c.back ? 1 : 0));
    EXPECT_EQ(showing(), c.back ? target : local + c.at);
  }
}

TEST(Identify, ScriptCarriesTheTextAsOneLiteral) {
  std::string script = identifyScript("a\"b\\c</script>\u2028\u2029<&>", 10s);
  EXPECT_NE(script.find(R"(})("a\"b\\c\u003c/script\u003e\u2028\u2029\u003c\u0026\u003e",10000))"), std::string::npos)
      << script;
}

}  // namespace
}  // namespace ztv::player
