// Address rules, credentials from content, and what the player tells a (fake) browser when it
// arms, disarms and answers authentication challenges.
#include "player/player.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "player/testing/fake_browser.hpp"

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
  std::vector<json::Node> answers;
  for (const auto& m : got) {
    if (methodOf(m) == "Fetch.continueWithAuth") answers.push_back(parsed(m));
  }
  ASSERT_EQ(answers.size(), 2u);
  // The events run concurrently: whichever was answered first got the credentials.
  std::stable_partition(answers.begin(), answers.end(),
                        [](const auto& a) { return a.raw.find("ProvideCredentials") != std::string::npos; });
  const json::Node* give = answers[0].find("params")->find("authChallengeResponse");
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

TEST(Identify, ScriptCarriesTheTextAsOneLiteral) {
  std::string script = identifyScript("a\"b\\c</script>\u2028\u2029<&>", 10s);
  EXPECT_NE(script.find(R"(})("a\"b\\c\u003c/script\u003e\u2028\u2029\u003c\u0026\u003e",10000))"), std::string::npos)
      << script;
}

}  // namespace
}  // namespace ztv::player
