// Tests of single HTTP requests against real HTTP servers on 127.0.0.1: what is refused before
// sending, which headers follow a redirect, and how a request's end keeps its cause.
#include "net/http.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_servers.hpp"

namespace ztv::net {
namespace {

using testing::HttpExchange;
using testing::HttpReply;
using testing::HttpServer;

TEST(Http, HeadersAndURLsWithControlCharactersAreNeverSent) {
  HttpServer srv([](const HttpExchange&) { return HttpReply{200, "{}"}; });
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {srv.url() + "/a", {"X-Token: a\r\nX-Injected: 1"}},
      {srv.url() + "/a", {"X-Token: a\nb"}},
      {srv.url() + "/a\r\nX-Injected: 1", {}},
      {srv.url() + "/a b\x01", {}},
  };
  for (const auto& [url, headers] : cases) {
    HttpRequest req;
    req.url = url;
    req.headers = headers;
    req.timeout = std::chrono::seconds(5);
    auto r = httpDo(Context::background(), req);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().text().find("control characters"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(srv.requests().empty());
}

// Conditions (Range, If-Range, If-None-Match) carry nothing of the caller's own: they follow a
// redirect to another origin, which headers never do; the final answer's headers reach onAnswer
// once, before its body, and an error there ends the request.
TEST(Redirects, ConditionsFollowToAnotherOriginAndTheFinalAnswerIsShownOnce) {
  HttpServer media([](const HttpExchange&) {
    return HttpReply{206, "tail", "video/webm", {}, false, {{"ETag", "\"v1\""}, {"Content-Range", "bytes 4-7/8"}}};
  });
  HttpServer origin([&](const HttpExchange&) {
    return HttpReply{302, "", "text/plain", {}, false, {{"Location", media.url() + "/clip"}}};
  });
  HttpRequest req;
  req.url = origin.url() + "/clip";
  req.timeout = std::chrono::seconds(10);
  req.limit = 100;
  req.conditions = {"Range: bytes=4-", "If-Range: \"v1\""};
  std::vector<std::pair<long, HttpHeaders>> answers;
  req.onAnswer = [&](long status, const HttpHeaders& headers) {
    answers.emplace_back(status, headers);
    return Done{};
  };
  auto r = httpDo(Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "tail");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, 206);
  auto has = [&](const std::string& name, const std::string& value) {
    return std::find(answers[0].second.begin(), answers[0].second.end(), std::make_pair(name, value)) !=
           answers[0].second.end();
  };
  EXPECT_TRUE(has("etag", "\"v1\""));
  EXPECT_TRUE(has("content-range", "bytes 4-7/8"));
  ASSERT_EQ(media.requests().size(), 1u);
  EXPECT_EQ(media.requests()[0].headers["range"], "bytes=4-");
  EXPECT_EQ(media.requests()[0].headers["if-range"], "\"v1\"");

  req.onAnswer = [](long, const HttpHeaders&) { return Done(fail("not wanted")); };
  std::string sunk;
  req.sink = appendTo(sunk);
  r = httpDo(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not wanted");
  EXPECT_EQ(sunk, "");
}

// A request ended by its context (cancelled while it waits, past its deadline, or cancelled before
// it starts) fails with an error that is still the cancellation or the deadline, and that names
// the request.
TEST(Http, TheContextsEndKeepsItsIdentity) {
  std::promise<void> arrived;
  std::once_flag once;
  HttpServer hanging([&](const HttpExchange&) {
    std::call_once(once, [&] { arrived.set_value(); });
    return HttpReply{.hang = true};
  });
  HttpRequest req{.url = hanging.url() + "/slow", .timeout = std::chrono::seconds(30)};

  Context canceled = Context::background().withCancel();
  auto pending = std::async(std::launch::async, [&] { return httpDo(canceled, req); });
  arrived.get_future().wait();
  canceled.cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  EXPECT_NE(r.error().text().find("/slow"), std::string::npos) << r.error().text();

  auto late = httpDo(Context::background().withTimeout(std::chrono::milliseconds(200)), req);
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded)) << late.error().text();

  Context before = Context::background().withCancel();
  before.cancel();
  auto never = httpDo(before, req);
  ASSERT_FALSE(never);
  EXPECT_TRUE(is(never.error(), ErrCanceled)) << never.error().text();
}

}  // namespace
}  // namespace ztv::net
