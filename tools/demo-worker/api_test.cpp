/*
 * Drives Api directly, without sockets: HTTP requests go through handle, while handshakes and
 * session traffic go through admit, greet and received. One fixture owns the registry, the Api and
 * the captured log lines, so each test starts with no codes or devices. Most tests first obtain a
 * code or a whole paired device through the public pairing calls, then check statuses and JSON
 * bodies. State set by an admin call is observed through a later agent call, so the order of calls
 * within a test matters.
 */
#include "api.hpp"

#include <gtest/gtest.h>

#include "base/json_tree.hpp"

namespace ztv::demo {
namespace {

// The member order matters: api holds a reference to reg and its logger appends to lines, so both
// are built before api and destroyed after it. Sessions is never attached, so no device counts as
// connected in these tests.
class ApiTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines;
  // Codes live 600 seconds, long enough that expiry happens through /admin/expire and not by
  // waiting. The poll interval of 1 comes back in the pairing answer.
  Registry reg{RegistryOptions{std::chrono::seconds(600), 1}};
  Api api{reg, Logger([this](std::string_view l) { lines.emplace_back(l); })};

  // Loopback is the default so that admin calls work without extra arguments; tests of the
  // restriction pass false.
  HttpResponse call(std::string method, std::string target, std::string body = "", bool loopback = true) {
    return api.handle(HttpRequest{std::move(method), std::move(target), std::move(body), loopback});
  }
  // A body that does not parse fails the test without stopping it, and the empty document returned
  // lets the caller go on.
  json::Document parsed(const HttpResponse& r) {
    auto n = json::parse(r.body);
    EXPECT_TRUE(n) << r.body;
    return n ? *n : json::Document{};
  }
  // Runs the pairing API to the end and returns {device id, token}.
  std::pair<std::string, std::string> pairDevice() {
    // Three steps in fixed order: the agent gets a code and a poll token, the admin claims the
    // code, and the next poll hands out the credentials. Polling before the claim would give 202
    // and no token.
    auto start = parsed(call("POST", "/agent/v1/pair", R"({"agent_version":"0.2.12"})"));
    const std::string code(start.find("code")->text);
    const std::string poll(start.find("poll_token")->text);
    auto claim = call("POST", "/admin/claim", R"({"code":")" + code + R"("})");
    EXPECT_EQ(claim.status, 200) << claim.body;
    auto answer = call("GET", "/agent/v1/pair/" + poll);
    EXPECT_EQ(answer.status, 200);
    auto n = parsed(answer);
    return {std::string(n.find("device_id")->text), std::string(n.find("device_token")->text)};
  }
};

TEST_F(ApiTest, PairingApiAnswers) {
  auto start = call("POST", "/agent/v1/pair", R"({"agent_version":"0.2.12","hardware":{"model":"pi"}})");
  ASSERT_EQ(start.status, 201);
  auto ps = parsed(start);
  wire::PairingStart rec;
  ASSERT_TRUE(wire::decode(ps, rec));
  EXPECT_EQ(rec.PollInterval, 1);
  // The same token is polled on both sides of the forced expiry: 202 while pending, then 410. A
  // token that was never issued gives 404 instead.
  EXPECT_EQ(call("GET", "/agent/v1/pair/" + rec.PollToken).status, 202);
  EXPECT_EQ(call("GET", "/agent/v1/pair/nope").status, 404);
  EXPECT_EQ(call("POST", "/admin/expire", R"({"code":")" + rec.Code + R"("})").status, 200);
  EXPECT_EQ(call("GET", "/agent/v1/pair/" + rec.PollToken).status, 410);

  EXPECT_EQ(call("POST", "/agent/v1/pair", "not json").status, 400);
  EXPECT_EQ(call("GET", "/agent/v1/pair").status, 405);
  // The method is checked before the token, so an unknown token sent with POST gives 405 and not
  // 404.
  EXPECT_EQ(call("POST", "/agent/v1/pair/x").status, 405);
  EXPECT_EQ(call("GET", "/agent/v1/connect").status, 426);
  EXPECT_EQ(call("GET", "/elsewhere").status, 404);
}

TEST_F(ApiTest, CredentialsNeverReachTheLog) {
  auto [id, token] = pairDevice();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(api.admit("Bearer " + token).status, 101);
  // The extra "x" makes the token unknown and so exercises the log line for a rejected handshake.
  // That value still contains the real token, so the search below would find it too.
  EXPECT_EQ(api.admit("Bearer " + token + "x").status, 401);
  // Without this check the loop would pass on an empty log and prove nothing.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

TEST_F(ApiTest, AdmissionByBearerToken) {
  auto [id, token] = pairDevice();
  struct Case {
    std::string header;
    int want;
  };
  // The scheme matches in either case and surrounding spaces are dropped. "Bearer" and "Bearer "
  // carry no token, a bare token has no scheme, and a device id is not accepted in place of the
  // token.
  const Case cases[] = {
      {"Bearer " + token, 101}, {"bearer " + token, 101}, {"  Bearer  " + token + " ", 101},
      {"", 401},                {"Bearer", 401},          {"Bearer ", 401},
      {"Basic " + token, 401},  {token, 401},             {"Bearer " + id, 401},
  };
  for (const auto& c : cases) {
    Admission a = api.admit(c.header);
    EXPECT_EQ(a.status, c.want) << "[" << c.header << "]";
    if (a.status == 101) {
      EXPECT_EQ(a.deviceID, id);
    }
  }
  // Revoking has to affect a token that was accepted a moment ago, so the same header is tried
  // again.
  ASSERT_EQ(call("POST", "/admin/revoke", R"({"device_id":")" + id + R"("})").status, 200);
  EXPECT_EQ(api.admit("Bearer " + token).status, 401);
}

TEST_F(ApiTest, AdminAndPortalAreLoopbackOnly) {
  for (const char* target : {"/admin/codes", "/admin/devices", "/displays/pair?code=ABC"}) {
    EXPECT_EQ(call("GET", target, "", false).status, 403) << target;
    EXPECT_EQ(call("GET", target, "", true).status, 200) << target;
  }
  // The code "X" was never issued and would give 404 from loopback; 403 shows that the peer is
  // checked before the code.
  EXPECT_EQ(call("POST", "/admin/claim", R"({"code":"X"})", false).status, 403);
  // The pairing API itself serves every peer.
  EXPECT_EQ(call("POST", "/agent/v1/pair", "{}", false).status, 201);
}

TEST_F(ApiTest, AdminErrors) {
  struct Case {
    std::string method, target, body;
    int want;
  };
  // No device or code exists here, so a well-formed request gives 404. The desired_state rows show
  // that the body is checked first: a missing state or a string version gives 400 even though
  // dev_x is unknown, while an empty state object is well formed and reaches the 404.
  const Case cases[] = {
      {"GET", "/admin/claim", "", 405},
      {"POST", "/admin/claim", "nope", 400},
      {"POST", "/admin/claim", "[]", 400},
      {"POST", "/admin/claim", R"({"code":"QQQQQQ"})", 404},
      {"POST", "/admin/expire", R"({"code":"QQQQQQ"})", 404},
      {"POST", "/admin/desired_state", R"({"device_id":"dev_x","state":{}})", 404},
      {"POST", "/admin/desired_state", R"({"device_id":"dev_x"})", 400},
      {"POST", "/admin/desired_state", R"({"device_id":"dev_x","state":{"version":"7"}})", 400},
      {"POST", "/admin/command", R"({"device_id":"dev_x","command":{"type":"reboot"}})", 404},
      {"POST", "/admin/unpair", R"({"device_id":"dev_x"})", 404},
      {"POST", "/admin/revoke", R"({"device_id":"dev_x"})", 404},
      {"POST", "/admin/mode", R"({"connect_status":200})", 400},
      {"POST", "/admin/mode", R"({"pair_status":"500"})", 400},
      {"POST", "/admin/outage", R"({"ms":0})", 400},
      {"POST", "/admin/outage", R"({})", 400},
      {"GET", "/admin/messages?device_id=dev_x", "", 404},
      {"GET", "/admin/nothing", "", 404},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.target << " " << c.body << " -> " << r.body;
    // Every refusal in the table must also be a JSON object with an "error" member, not just a
    // status.
    EXPECT_TRUE(parsed(r).find("error"));
  }
}

TEST_F(ApiTest, ClaimTwiceAndExpiredClaim) {
  auto ps = parsed(call("POST", "/agent/v1/pair", "{}"));
  const std::string body = R"({"code":")" + std::string(ps.find("code")->text) + R"("})";
  EXPECT_EQ(call("POST", "/admin/claim", body).status, 200);
  // A claimed code answers 409 and an expired one 410, so the two failures stay distinguishable
  // from an unknown code's 404.
  EXPECT_EQ(call("POST", "/admin/claim", body).status, 409);
  auto other = parsed(call("POST", "/agent/v1/pair", "{}"));
  const std::string body2 = R"({"code":")" + std::string(other.find("code")->text) + R"("})";
  ASSERT_EQ(call("POST", "/admin/expire", body2).status, 200);
  EXPECT_EQ(call("POST", "/admin/claim", body2).status, 410);
}

TEST_F(ApiTest, ForcedStatusesAndBackToNormal) {
  ASSERT_EQ(call("POST", "/admin/mode", R"({"pair_status":503,"poll_status":500,"connect_status":403})").status, 200);
  EXPECT_EQ(call("POST", "/agent/v1/pair", "{}").status, 503);
  // "whatever" is no issued token and would normally give 404, so 500 proves that the forced
  // status comes before the lookup.
  EXPECT_EQ(call("GET", "/agent/v1/pair/whatever").status, 500);
  EXPECT_EQ(api.admit("Bearer x").status, 403);
  // Zero switches each override off again, and the answer reports the resulting values.
  auto modes = parsed(call("POST", "/admin/mode", R"({"pair_status":0,"poll_status":0,"connect_status":0})"));
  EXPECT_EQ(modes.find("connect_status")->text, "0");
  EXPECT_EQ(call("POST", "/agent/v1/pair", "{}").status, 201);
  EXPECT_EQ(api.admit("Bearer x").status, 401);
}

TEST_F(ApiTest, CodesListShowsTheRequestTheAgentSent) {
  auto ps = parsed(call("POST", "/agent/v1/pair", R"({ "agent_version" : "0.2.12", "display_name" : "" })"));
  auto codes = parsed(call("GET", "/admin/codes"));
  auto list = codes.find("codes")->items;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].find("code")->text, ps.find("code")->text);
  // The spaces between tokens are gone, while the member order and the empty display_name survive.
  EXPECT_EQ(list[0].find("request")->raw, R"({"agent_version":"0.2.12","display_name":""})");
}

TEST_F(ApiTest, DesiredStateIsKeptAndGreetsTheNextSession) {
  auto [id, token] = pairDevice();
  auto r = call("POST", "/admin/desired_state",
                R"({"device_id":")" + id + R"(","state":{"content":{"default":null},"settings":{},"name":"Lobby"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto n = parsed(r);
  // The request carried no version, so the first state stored for a device is numbered 1.
  // Delivered is 0 because no session is open; the state waits for greet.
  EXPECT_EQ(n.find("version")->text, "1");
  EXPECT_EQ(n.find("delivered")->text, "0");
  auto greet = api.greet(id);
  ASSERT_EQ(greet.size(), 1u);
  auto msg = json::parse(greet[0]);
  ASSERT_TRUE(msg);
  wire::Inbound in;
  ASSERT_TRUE(wire::decode(*msg, in));
  EXPECT_EQ(in.Type, "desired_state");
  ASSERT_TRUE(in.State);
  EXPECT_EQ(in.State->Version, 1);
  EXPECT_EQ(in.State->Name, "Lobby");
  EXPECT_EQ(in.State->Content.text(), R"({"default":null})");
  // The request had no update time either, so it must have been filled in when the state was
  // accepted.
  EXPECT_FALSE(in.State->UpdatedAt.isZero());
  EXPECT_TRUE(api.greet("dev_other").empty());
  // A device that is not connected cannot take a command.
  EXPECT_EQ(call("POST", "/admin/command", R"({"device_id":")" + id + R"(","command":{"type":"reboot"}})").status, 409);
}

TEST_F(ApiTest, MessagesAreListedInOrderAndFilteredByType) {
  auto [id, token] = pairDevice();
  api.received(id, R"({"type":"hello","agent_version":"0.2.12"})");
  // Text that is not JSON must keep its place in the list. It comes back as a JSON string, while
  // the valid messages around it are embedded as they were sent.
  api.received(id, "garbage <not json>");
  api.received(id, R"({"type":"heartbeat"})");
  auto all = parsed(call("GET", "/admin/messages?device_id=" + id));
  auto items = all.find("messages")->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].find("message")->raw, R"({"type":"hello","agent_version":"0.2.12"})");
  EXPECT_EQ(items[1].find("message")->text, "garbage <not json>");
  EXPECT_FALSE(items[0].find("at")->text.empty());
  // The filter leaves one of the three messages, the heartbeat.
  auto hb = parsed(call("GET", "/admin/messages?device_id=" + id + "&type=heartbeat"));
  ASSERT_EQ(hb.find("messages")->items.size(), 1u);
}

TEST_F(ApiTest, PortalClaimsFromItsForm) {
  auto ps = parsed(call("POST", "/agent/v1/pair", "{}"));
  const std::string code(ps.find("code")->text);
  // %3Cb%3E decodes to "<b>", so the page has to show "&lt;b&gt;" followed by the code.
  auto form = call("GET", "/displays/pair?code=%3Cb%3E" + code);
  EXPECT_EQ(form.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(form.body.find("<b>"), std::string::npos) << "the code from the URL is escaped";
  EXPECT_NE(form.body.find("&lt;b&gt;" + code), std::string::npos);
  auto done = call("POST", "/displays/pair", "code=" + code);
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("dev_"), std::string::npos);
  // A second claim through the portal is refused with the same 409 as through /admin/claim.
  EXPECT_EQ(call("POST", "/displays/pair", "code=" + code).status, 409);
}

}  // namespace
}  // namespace ztv::demo
