// Tests of the pairing calls and downloads against real HTTP servers on 127.0.0.1.
#include "cloud/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/fd.hpp"
#include "net/http.hpp"
#include "testing/fake_servers.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::cloud {
namespace {

using testing::HttpExchange;
using testing::HttpReply;
using testing::HttpServer;

// The agent version set here is the text the request-body test expects on the wire. The logger
// drops what it gets, and a test passes options only for the setting it is about.
Client makeClient(const std::string& base, ClientOptions opts = {}) {
  return Client(base, "0.2.12-test", Logger([](std::string_view) {}), opts);
}

// The body a download gave its sink (also when it failed after a part of it) and its error.
std::pair<std::string, Error> download(Client&& client, const Context& ctx, const std::string& url, std::size_t limit) {
  std::string body;
  // The sink writes straight into body, so pieces that came before a failure are still there. The
  // error is taken first, because body may be moved out only once the download has ended.
  Error err = errOf(client.DownloadTo(ctx, url, limit, appendTo(body)));
  return {std::move(body), err};
}
// For a client that has a name. The std::move is only a cast that selects the overload above; that
// one binds a reference and moves nothing out, so the caller may go on using its client, as the
// redirect test does.
std::pair<std::string, Error> download(Client& client, const Context& ctx, const std::string& url, std::size_t limit) {
  return download(std::move(client), ctx, url, limit);
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  // The socket is bound but never listens, so a connection to its port is refused.
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the size of the buffer and overwrites it with the size of the
  // address. The call is what reveals the port the kernel picked.
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // The port is stored in network byte order. Without the swap a little-endian machine would turn
  // 8080 (0x1F90) into 36895 (0x901F).
  return ntohs(a.sin_port);
}

// The percent sign marks the interval's place. It stands without quotes, so a case can put in any
// JSON number, also one of the wrong kind such as 2.5.
constexpr const char* kStartBody =
    R"({"code":"ABC123","poll_token":"pt-1","expires_at":"2024-05-01T10:00:00Z","poll_interval_s":%})";

std::string startBody(const std::string& interval) {
  std::string s = kStartBody;
  // Only the first percent sign is replaced: startBody("5") ends in "poll_interval_s":5}. Without
  // one in the template, find would give npos and replace would throw.
  return s.replace(s.find('%'), 1, interval);
}

// Each case gets a server of its own with one fixed answer. A success is checked field by field, a
// failure by its text and by whether it counts as a status error.
TEST(StartPairing, AnswersByStatusAndBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* wantErr;  // substring of the error text; null: success
    // 0, -4 and an absent key are all expected to come back as 3, so a caller that waits this long
    // between polls never spins. Failing cases don't look at it.
    std::int64_t wantInterval;
  };
  // The status is judged before the body: 400 fails although its body is a valid answer, and 204
  // fails although it is a 2xx. What follows the first JSON value is ignored, so the row with
  // trailing garbage succeeds with 5.
  const Case cases[] = {
      {"200", 200, startBody("5"), nullptr, 5},
      {"201 like 200", 201, startBody("5"), nullptr, 5},
      {"interval 0", 200, startBody("0"), nullptr, 3},
      {"interval negative", 200, startBody("-4"), nullptr, 3},
      {"interval absent", 200, R"({"code":"ABC123","poll_token":"pt-1","expires_at":"2024-05-01T10:00:00Z"})", nullptr, 3},
      {"data after the value", 200, startBody("5") + "\n{garbage", nullptr, 5},
      {"204", 204, "", "pair: HTTP 204", 0},
      {"400", 400, startBody("5"), "pair: HTTP 400", 0},
      {"500", 500, "oops", "pair: HTTP 500", 0},
      {"not json", 200, "<html>hi</html>", "", 0},
      {"empty body", 201, "", "", 0},
      {"code a number", 200, R"({"code":5,"poll_token":"p"})", "code", 0},
      {"interval a fraction", 200, startBody("2.5"), "poll_interval_s", 0},
      {"bad expiry", 200, R"({"code":"A","expires_at":"tomorrow"})", "expires_at", 0},
      {"array", 200, "[1,2]", "", 0},
  };
  for (const auto& c : cases) {
    // The handler refers to c. That holds because the server is gone before the loop moves on to
    // the next case.
    HttpServer srv([&](const HttpExchange&) { return HttpReply{c.status, c.body}; });
    auto r = makeClient(srv.url()).StartPairing(Context::background(), wire::Hardware{}, "", "", "");
    if (!c.wantErr) {
      // ASSERT leaves the whole test on failure, so the lines below read r only when it holds a
      // value.
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->Code, "ABC123") << c.name;
      EXPECT_EQ(r->PollToken, "pt-1") << c.name;
      // The expiry is parsed and then formatted again, which shows that the time survived and not
      // just its text.
      EXPECT_EQ(formatRFC3339(r->ExpiresAt), "2024-05-01T10:00:00Z") << c.name;
      EXPECT_EQ(r->PollInterval, c.wantInterval) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text().find(c.wantErr), std::string::npos) << c.name << ": " << r.error().text();
      // The two kinds of failure must not be mixed up: a bad body under status 200 may not read
      // like an HTTP status error, nor the other way round. The row with a fractional interval
      // must name its key and not start with "pair: HTTP".
      bool isStatusError = r.error().text().starts_with("pair: HTTP");
      EXPECT_EQ(isStatusError, std::string(c.wantErr).starts_with("pair: HTTP")) << c.name;
    }
  }
}

// Two calls on one client, the first with hardware only and the second with all arguments set,
// then a look at what the server received.
TEST(StartPairing, SendsTheWholeRecordToTheBaseURLWithoutTrailingSlashes) {
  HttpServer srv([](const HttpExchange&) { return HttpReply{200, startBody("3")}; });
  // Both added slashes have to go. If one stayed, the request target below would begin with
  // "//agent" and the exact comparison would fail.
  Client c = makeClient(srv.url() + "//");
  EXPECT_EQ(c.BaseURL(), srv.url());
  // The values follow the order of the JSON keys: model, serial, arch, memory_mb, storage. The
  // angle brackets in the model are there to show how they are escaped.
  wire::Hardware hw{"Raspberry Pi 4 <B>", "1000abc", "arm64", 3794, "microsd"};
  ASSERT_TRUE(c.StartPairing(Context::background(), hw, "", "", ""));
  ASSERT_TRUE(c.StartPairing(Context::background(), hw, "enr", "Lobby", "g-1"));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/agent/v1/pair");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  // No device token exists before pairing, so there is nothing to authorize with. count is used
  // because operator[] would add the header to the map.
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[0].body,
            R"({"agent_version":"0.2.12-test","display_name":"","enroll_token":"","group_id":"",)"
            R"("hardware":{"model":"Raspberry Pi 4 \u003cB\u003e","serial":"1000abc","arch":"arm64",)"
            R"("memory_mb":3794,"storage":"microsd"}})");
  EXPECT_NE(reqs[1].body.find(R"("display_name":"Lobby","enroll_token":"enr","group_id":"g-1")"), std::string::npos);
}

// Three kinds of outcome: 200 carries a claim, 202 is a success that is not claimed yet, and other
// statuses are errors, of which 404 and 410 mean that the code has expired.
TEST(PollPairing, AnswersByStatusAndBody) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* wantErr;  // null: success
    // Checked through the error's identity, apart from its text, since a caller has to tell an
    // expired code from a passing fault.
    bool expired;
    bool claimed;
    const char* token;
  };
  const Case cases[] = {
      {"claimed", 200, R"({"device_id":"dev-9","device_token":"tok-9"})", nullptr, false, true, "tok-9"},
      {"claimed, empty token", 200, R"({"device_id":"dev-9","device_token":""})", nullptr, false, true, ""},
      {"not yet", 202, "", nullptr, false, false, ""},
      {"not found", 404, "", "pairing code expired", true, false, ""},
      {"gone", 410, "{}", "pairing code expired", true, false, ""},
      {"server error", 500, "", "poll: HTTP 500", false, false, ""},
      {"bad request", 400, "", "poll: HTTP 400", false, false, ""},
      {"200 not json", 200, "claimed!", "", false, false, ""},
      {"200 wrong shape", 200, R"({"device_id":7})", "device_id", false, false, ""},
  };
  for (const auto& c : cases) {
    HttpServer srv([&](const HttpExchange&) { return HttpReply{c.status, c.body}; });
    auto r = makeClient(srv.url()).PollPairing(Context::background(), "pt-1");
    // Exactly one request, also after a 500: the call does not retry by itself, so repeating is up
    // to its caller.
    ASSERT_EQ(srv.requests().size(), 1u) << c.name;
    EXPECT_EQ(srv.requests()[0].method, "GET") << c.name;
    EXPECT_EQ(srv.requests()[0].target, "/agent/v1/pair/pt-1") << c.name;
    if (!c.wantErr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->Claimed, c.claimed) << c.name;
      EXPECT_EQ(r->DeviceToken, c.token) << c.name;
      if (c.claimed) {
        EXPECT_EQ(r->DeviceID, "dev-9") << c.name;
      }
      // The checks below read wantErr, which is null for a success.
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Compared in both directions. If a 500 counted as expired, a caller would give up a pairing
    // code that still works.
    EXPECT_EQ(is(r.error(), ErrPairingCodeExpired), c.expired) << c.name;
    EXPECT_NE(r.error().text().find(c.wantErr), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST(PollPairing, TheTokenIsSentAsGiven) {
  // The tokens are std::string because one holds a NUL byte, which needs the explicit length 3.
  // Slashes, dots and an existing %41 stay as they are. Other bytes are escaped one at a time, so
  // the two bytes C3 A9 become %C3%A9.
  const std::pair<std::string, const char*> cases[] = {
      {"ab+c/d=e", "/agent/v1/pair/ab+c/d=e"},
      {"abc-DEF_1.2~", "/agent/v1/pair/abc-DEF_1.2~"},
      {"a/../b", "/agent/v1/pair/a/../b"},
      {"..", "/agent/v1/pair/.."},
      {"x%41", "/agent/v1/pair/x%41"},
      // Only what cannot stand in a request target is escaped.
      {"a?b#c", "/agent/v1/pair/a%3Fb%23c"},
      {"x y", "/agent/v1/pair/x%20y"},
      {"t\r\nX-Injected: 1", "/agent/v1/pair/t%0D%0AX-Injected:%201"},
      {std::string("t\0\x7f", 3), "/agent/v1/pair/t%00%7F"},
      {"caf\xc3\xa9", "/agent/v1/pair/caf%C3%A9"},
  };
  for (const auto& [token, target] : cases) {
    HttpServer srv([](const HttpExchange&) { return HttpReply{202, ""}; });
    auto r = makeClient(srv.url() + "/").PollPairing(Context::background(), token);
    ASSERT_TRUE(r) << token << ": " << r.error().text();
    ASSERT_EQ(srv.requests().size(), 1u) << token;
    // libcurl normally removes dot segments from a path. The rows with ".." would fail here if it
    // were left to do so.
    EXPECT_EQ(srv.requests()[0].target, target);
    // A bare CR LF in the token would end the request line and turn the rest into a header of its
    // own.
    EXPECT_EQ(srv.requests()[0].headers.count("x-injected"), 0u);
  }
}

TEST(Pairing, TokensWithControlCharactersAreRefusedWhereTheyArrive) {
  const char* starts[] = {
      R"({"code":"A","poll_token":"pt\r\nX-Injected: 1"})",
      R"({"code":"A","poll_token":"pt\u0000"})",
      R"({"code":"A","poll_token":"pt\u007f"})",
  };
  for (const char* body : starts) {
    HttpServer srv([&](const HttpExchange&) { return HttpReply{200, body}; });
    auto r = makeClient(srv.url()).StartPairing(Context::background(), wire::Hardware{}, "", "", "");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), "pair: poll token holds control characters");
  }
  // The characters sit in the middle, at the end and at the start: their place makes no
  // difference.
  const char* claims[] = {
      R"({"device_id":"d","device_token":"tok\r\nX-Injected: 1"})",
      R"({"device_id":"d","device_token":"tok\n"})",
      R"({"device_id":"d","device_token":"\ttok"})",
  };
  for (const char* body : claims) {
    HttpServer srv([&](const HttpExchange&) { return HttpReply{200, body}; });
    auto r = makeClient(srv.url()).PollPairing(Context::background(), "pt-1");
    ASSERT_FALSE(r) << body;
    // The session later sends this token in its Authorization header, and Connect refuses one with
    // control characters too. Failing here reports it while the pairing is still going on.
    EXPECT_EQ(r.error().text(), "poll: device token holds control characters");
  }
}

TEST(Redirects, CredentialsStayWithTheirOriginAndHTTPSIsNeverLeft) {
  // It answers with a valid pairing, so a redirect followed by mistake would make the call succeed
  // and fail the test.
  HttpServer elsewhere([](const HttpExchange&) { return HttpReply{200, startBody("5")}; });
  testing::TempDir dir;
  // The certificate names the IP address because the test URLs address the server by it. TLS
  // verification compares the two.
  testing::TlsFiles tls = testing::makeCertificates(dir.path(), "redirect", "IP:127.0.0.1");
  ASSERT_FALSE(tls.caFile.empty()) << "openssl could not make certificates";
  for (int status : {301, 302, 303, 307, 308}) {
    HttpServer origin([&](const HttpExchange&) {
      return HttpReply{status, "", "text/plain", {}, false, {{"Location", elsewhere.url() + "/agent/v1/pair"}}};
    });
    auto r = makeClient(origin.url()).StartPairing(Context::background(), wire::Hardware{}, "enroll-secret", "", "");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().text(), "pair: HTTP " + std::to_string(status));
  }
  // The message is evaluated only when the check fails, so element 0 is not touched while the list
  // is empty.
  EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests()[0].body;

  // Within the origin, 307 and 308 repeat the POST with its body.
  for (int status : {307, 308}) {
    HttpServer origin([&](const HttpExchange& ex) {
      // A Location without scheme and host is resolved against the request's own URL and so stays
      // within the origin.
      if (ex.target == "/agent/v1/pair") return HttpReply{status, "", "text/plain", {}, false, {{"Location", "/v2/pair"}}};
      return HttpReply{201, startBody("5")};
    });
    auto r = makeClient(origin.url()).StartPairing(Context::background(), wire::Hardware{}, "enroll-secret", "", "");
    ASSERT_TRUE(r) << status << ": " << r.error().text();
    auto reqs = origin.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/v2/pair");
    EXPECT_NE(reqs[1].body.find("enroll-secret"), std::string::npos);
  }

  // A download may move to another origin, but never from https to plain http.
  HttpServer plain([](const HttpExchange&) { return HttpReply{200, "binary"}; });
  HttpServer secure([&](const HttpExchange&) {
    return HttpReply{302, "", "text/plain", {}, false, {{"Location", plain.url() + "/agent.bin"}}};
  }, &tls);
  ClientOptions opts;
  // Without this the self-made certificate would be rejected, and the download would fail before
  // it ever saw the redirect.
  opts.caFile = tls.caFile;
  auto [body, err] = download(makeClient("http://unused", opts), Context::background(), secure.url() + "/agent.bin", 100);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("redirect from https"), std::string::npos) << err.text();
  // The refusal has to come before the next request is sent, not after the answer to it.
  EXPECT_TRUE(plain.requests().empty());
  HttpServer mover([&](const HttpExchange&) {
    return HttpReply{302, "", "text/plain", {}, false, {{"Location", plain.url() + "/agent.bin"}}};
  });
  auto [moved, movedErr] = download(makeClient("http://unused"), Context::background(), mover.url() + "/agent.bin", 100);
  EXPECT_FALSE(movedErr) << movedErr.text();
  EXPECT_EQ(moved, "binary");
}

// Most servers answer a redirect with a short body ("302: Found"). Wherever redirects are
// followed, such a body is read and dropped and the redirect followed like one without a body.
TEST(Redirects, ThoseWithABodyAreFollowedLikeThoseWithout) {
  const std::string claim = R"({"device_id":"d-1","device_token":"t-1"})";
  for (int status : {301, 302, 303, 307, 308}) {
    // Five statuses with three bodies each. The 70000 bytes far exceed the download's limit of
    // 100, so they show that a redirect's body neither counts against the limit nor reaches the
    // sink.
    for (const std::string& body : {std::string(std::to_string(status) + ": Found"), std::string(70000, 'r'), std::string()}) {
      HttpServer srv([&](const HttpExchange& ex) {
        auto moved = [&](const std::string& to) {
          return HttpReply{status, body, "text/html", {}, false, {{"Location", to}}};
        };
        if (ex.target == "/agent.bin") return moved("/files/agent.bin");
        if (ex.target == "/files/agent.bin") return HttpReply{200, "binary", "application/octet-stream"};
        if (ex.target == "/agent/v1/pair/pt-1") return moved("/v2/pair/pt-1");
        if (ex.target == "/v2/pair/pt-1") return HttpReply{200, claim};
        if (ex.target == "/agent/v1/pair") return moved("/v2/pair");
        if (ex.target == "/v2/pair") return HttpReply{201, startBody("5")};
        return HttpReply{404, "missing"};
      });
      std::string what = std::to_string(status) + " with " + std::to_string(body.size()) + " bytes";
      // One client makes all the calls of a round, so each also runs after an earlier redirect on
      // the same client.
      Client client = makeClient(srv.url());
      auto [got, err] = download(client, Context::background(), srv.url() + "/agent.bin", 100);
      EXPECT_FALSE(err) << what << ": " << err.text();
      EXPECT_EQ(got, "binary") << what;
      auto poll = client.PollPairing(Context::background(), "pt-1");
      ASSERT_TRUE(poll) << what << ": " << poll.error().text();
      EXPECT_EQ(poll->DeviceToken, "t-1") << what;
      // A POST is repeated with its body only on 307 and 308; on the others it is not followed.
      if (status == 307 || status == 308) {
        // For 301, 302 and 303 this call is left out, since it would end in a status error.
        auto start = client.StartPairing(Context::background(), wire::Hardware{}, "enroll-secret", "", "");
        ASSERT_TRUE(start) << what << ": " << start.error().text();
        EXPECT_EQ(start->PollInterval, 5) << what;
        EXPECT_EQ(srv.requests().back().target, "/v2/pair") << what;
        EXPECT_NE(srv.requests().back().body.find("enroll-secret"), std::string::npos) << what;
      }
    }
  }
  // A redirect whose body never ends is not followed.
  HttpServer endless([](const HttpExchange& ex) {
    if (ex.target == "/files/agent.bin") return HttpReply{200, "binary", "application/octet-stream"};
    // 3 << 20 is 3145728 bytes and stands for a body without end. The 70000 bytes above are still
    // read through, so the bound lies somewhere between.
    return HttpReply{302, std::string(3 << 20, 'r'), "text/html", {}, false, {{"Location", "/files/agent.bin"}}};
  });
  auto [got, err] = download(makeClient(endless.url()), Context::background(), endless.url() + "/agent.bin", 100);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "download: HTTP 302");
  EXPECT_EQ(endless.requests().size(), 1u);
}

// The streamed download: the sink gets the body piece by piece, never more than the limit, and
// nothing of an answer that is not 200; its error ends the download and is the answer.
TEST(Download, StreamsIntoASink) {
  // Large enough to arrive in several pieces: libcurl hands over at most 16 KiB at a time by
  // default.
  std::string big(300000, 'b');
  HttpServer srv([&](const HttpExchange& ex) {
    if (ex.target == "/missing") return HttpReply{404, "not here"};
    return HttpReply{200, big, "application/octet-stream"};
  });
  Client client = makeClient("http://unused");
  std::string got;
  int pieces = 0;
  auto collect = [&](std::string_view piece) {
    got += piece;
    ++pieces;
    return Done{};
  };
  ASSERT_TRUE(client.DownloadTo(Context::background(), srv.url() + "/big", big.size(), collect));
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1);
  // collect appends, so the text of the previous download has to go first.
  got.clear();
  // The limit cuts the body at 1000 of 300000 bytes and the call still succeeds. A caller can't
  // tell from the result that something was cut off.
  ASSERT_TRUE(client.DownloadTo(Context::background(), srv.url() + "/big", 1000, collect));
  EXPECT_EQ(got, big.substr(0, 1000));
  got.clear();
  auto missing = client.DownloadTo(Context::background(), srv.url() + "/missing", 1000, collect);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "download: HTTP 404");
  EXPECT_EQ(got, "");
  int calls = 0;
  auto full = client.DownloadTo(Context::background(), srv.url() + "/big", big.size(), [&](std::string_view) {
    ++calls;
    return Done(fail("write /state/update/ztv-agent.new: No space left on device"));
  });
  ASSERT_FALSE(full);
  // The sink's error comes back word for word, without a "download:" prefix.
  EXPECT_EQ(full.error().text(), "write /state/update/ztv-agent.new: No space left on device");
  // After its first error the sink must not be called again, though most of the body is still to
  // come.
  EXPECT_EQ(calls, 1);
}

TEST(Pairing, TransportFailuresAreReturnedAsSuch) {
  Client c = makeClient("http://127.0.0.1:" + std::to_string(closedPort()));
  auto s = c.StartPairing(Context::background(), wire::Hardware{}, "", "", "");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().text().starts_with("pair: HTTP")) << s.error().text();
  auto p = c.PollPairing(Context::background(), "poll-secret");
  ASSERT_FALSE(p);
  // A refused connection says nothing about the code, so it must not pass for an expired one.
  EXPECT_FALSE(is(p.error(), ErrPairingCodeExpired));
  // The poll token lets its holder collect the device token: it stays out of error texts.
  EXPECT_EQ(p.error().text().find("poll-secret"), std::string::npos) << p.error().text();
}

TEST(Pairing, TheRequestTimeOutEndsASilentServer) {
  HttpServer srv([](const HttpExchange&) { return HttpReply{.hang = true}; });
  ClientOptions opts;
  // The background context has no deadline, so only this time-out can end the call.
  opts.requestTimeout = std::chrono::milliseconds(200);
  auto r = makeClient(srv.url(), opts).PollPairing(Context::background(), "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("GET"), std::string::npos) << r.error().text();
}

TEST(Pairing, CancellationAbortsAWaitingRequest) {
  // Fulfilled by the handler, so the cancellation comes only once the request is on its way. A
  // second request would throw here, since a promise can be set once.
  std::promise<void> arrived;
  HttpServer srv([&](const HttpExchange&) {
    arrived.set_value();
    return HttpReply{.hang = true};
  });
  Context ctx = Context::background().withCancel();
  // A deferred task would start only at get(), and the wait for the arrival below would never end.
  auto fut = std::async(std::launch::async, [&] {
    return makeClient(srv.url()).StartPairing(ctx, wire::Hardware{}, "", "", "");
  });
  arrived.get_future().wait();
  ctx.cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
}

TEST(Download, CutsAtTheLimitAndReportsStatusAndBrokenBodies) {
  const std::string twenty = "0123456789abcdefghij";
  struct Case {
    const char* name;
    HttpReply reply;
    std::size_t limit;
    std::string wantBody;
    const char* wantErr;  // null: no error
  };
  // Limits of 10, 20 and 1000 against a body of 20 bytes cover cut, exact fit and room to spare.
  // The broken row expects both the four bytes that arrived and an error.
  const Case cases[] = {
      {"cut at the limit", HttpReply{200, twenty, "application/octet-stream"}, 10, "0123456789", nullptr},
      {"exactly the limit", HttpReply{200, twenty, "application/octet-stream"}, 20, twenty, nullptr},
      {"below the limit", HttpReply{200, twenty, "application/octet-stream"}, 1000, twenty, nullptr},
      {"empty", HttpReply{200, "", "application/octet-stream"}, 10, "", nullptr},
      {"not found", HttpReply{404, "missing"}, 100, "", "download: HTTP 404"},
      {"server error", HttpReply{503, ""}, 100, "", "download: HTTP 503"},
      {"broken body", HttpReply{200, "0123", "application/octet-stream", 100}, 1000, "0123", "GET"},
  };
  for (const auto& c : cases) {
    HttpServer srv([&](const HttpExchange&) { return c.reply; });
    // The URL is used as given, not joined to the base URL.
    Client client = makeClient("http://127.0.0.1:1");
    auto [body, err] = download(client, Context::background(), srv.url() + "/files/agent?v=2", c.limit);
    EXPECT_EQ(body, c.wantBody) << c.name;
    if (!c.wantErr) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.text().find(c.wantErr), std::string::npos) << c.name << ": " << err.text();
    }
    // Neither a 503 nor a broken body leads to a second attempt.
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0].target, "/files/agent?v=2");
  }
}

TEST(Download, TheContextsDeadlineEndsItAndTheErrorHidesCredentials) {
  HttpServer srv([](const HttpExchange&) { return HttpReply{.hang = true}; });
  Context ctx = Context::background().withTimeout(std::chrono::milliseconds(150));
  std::string url = srv.url();
  url.insert(url.find("//") + 2, "user:pw-secret@");
  auto [body, err] = download(makeClient("http://unused"), ctx, url + "/agent.bin?sig=sig-secret", 100);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, ErrDeadlineExceeded)) << err.text();
  EXPECT_NE(err.text().find("/agent.bin"), std::string::npos) << err.text();
  // Both the password and the query value end in "secret", so one search covers the two.
  EXPECT_EQ(err.text().find("secret"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace ztv::cloud
