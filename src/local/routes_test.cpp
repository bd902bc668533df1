// The local server's routes through the real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "local/assets.hpp"
#include "local/fake_media_test.hpp"
#include "net/http_date.hpp"
#include "local/http_server.hpp"
#include "local/server.hpp"
#include "testing/raw_http.hpp"

namespace ztv::local {
namespace {

using namespace std::chrono_literals;
using testing::fetch;

// Sends requests over a real socket to the local server's handler, so routing, answers and the
// HTTP layer are checked together. Each test gets a fresh server with its own port from SetUp. A
// test then changes what is shown with Set, or supplies a cache with SetMedia, and compares the
// replies that follow. Expected pages are taken from the assets themselves, so editing a page
// seldom breaks a test.
class Routes : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use http_ and addr_
  // without checking them.
  void SetUp() override {
    auto l = HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text();
    http_ = std::move(*l);
    // The handler is taken once, before a test calls Set or SetMedia, and must still show those
    // later changes.
    http_->Serve(server_.Handler(), 5s);
    addr_ = http_->Addr();
  }
  // A failed exchange is recorded as a test failure and gives an empty Reply, so the caller's
  // comparisons can go on without a check of their own.
  testing::Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = fetch(addr_, "GET", target, headers);
    EXPECT_TRUE(r) << target << ": " << r.error().text();
    return r ? *r : testing::Reply{};
  }

  // Declared before http_ and so destroyed after it: the HTTP server shuts down first, while the
  // Server whose handler it calls still exists.
  Server server_{Logger([](std::string_view) {})};
  std::unique_ptr<HttpServer> http_;
  std::string addr_;
};

// The name must be that of an existing asset, as the result is dereferenced at once.
std::string asset(const char* name) { return std::string(findAsset(name)->data); }

TEST_F(Routes, PagesAndHealth) {
  // "/show?x=1" must give the same page as "/show": the query plays no part in choosing the route.
  struct Case {
    const char* target;
    std::string body;
    const char* type;
    const char* cache;
  } cases[] = {
      {"/", asset("shell.html"), "text/html; charset=utf-8", "no-store"},
      {"/show", asset("shell.html"), "text/html; charset=utf-8", "no-store"},
      {"/show?x=1", asset("shell.html"), "text/html; charset=utf-8", "no-store"},
      {"/blank", asset("blank.html"), "text/html; charset=utf-8", "no-store"},
      {"/health", "ok", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    // The empty value expected for "/health" means that it carries no Cache-Control text.
    EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.target;
  }
  // The bodies above were compared with the assets themselves, which would also pass for wrong or
  // empty assets. A known title shows that these are the real pages.
  EXPECT_NE(asset("shell.html").find("<title>Zentrova</title>"), std::string::npos);
  EXPECT_NE(asset("blank.html").find("<title>Zentrova</title>"), std::string::npos);
}

TEST_F(Routes, UnknownPathsAnswer404) {
  // Paths must match exactly: a trailing slash makes another path, and "/static" is not the folder
  // "/static/". "%zz" is not a valid escape and gives 404 like an unknown name.
  for (const char* target : {"/show/", "/blank/", "/nope", "/api/view/", "/health/", "/static", "/static/nope.html",
                             "/static/shell.html/", "/static/%zz", "/qr.png/"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

// The path is judged before the method: POST to "/nope" gives 404, while POST to a known path
// gives 405 with the methods it allows.
TEST_F(Routes, OtherMethodsAnswer405OnListedPathsOnly) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"POST", "/api/view", 405}, {"PUT", "/", 405},      {"DELETE", "/static/shell.html", 405},
      {"OPTIONS", "/health", 405}, {"POST", "/nope", 404},
  };
  for (const auto& c : cases) {
    auto r = fetch(addr_, c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r->header("Allow"), "GET, HEAD");
    }
  }
}

TEST_F(Routes, HeadAnswersLikeGetWithoutBody) {
  for (const char* target : {"/show", "/api/view", "/static/blank.html", "/nope"}) {
    auto g = get(target);
    auto h = fetch(addr_, "HEAD", target);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, g.status) << target;
    EXPECT_EQ(h->header("Content-Type"), g.header("Content-Type")) << target;
    // Compared with the GET body, since the HEAD reply has none of its own to measure. "/nope"
    // shows that error answers keep the same rule.
    EXPECT_EQ(h->header("Content-Length"), std::to_string(g.body.size())) << target;
    EXPECT_EQ(h->body, "");
  }
}

TEST_F(Routes, StaticFolderListsItsFiles) {
  auto r = get("/static/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // The links are relative, so they lead to the files only because the folder's own address ends
  // in a slash.
  EXPECT_NE(r.body.find(R"(<a href="blank.html">blank.html</a>)"), std::string::npos);
  EXPECT_NE(r.body.find(R"(<a href="shell.html">shell.html</a>)"), std::string::npos);
}

TEST_F(Routes, StaticFileRangesAndConditionals) {
  std::string shell = asset("shell.html");
  std::string size = std::to_string(shell.size());
  auto whole = get("/static/shell.html");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, shell);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Content-Type"), "text/html; charset=utf-8");
  std::string lastMod = whole.header("Last-Modified");
  // The conditional requests below are built from this date, so the test cannot go on when it does
  // not parse.
  ASSERT_TRUE(net::parseHTTPDate(lastMod)) << lastMod;

  // Both ends of a range count: 0-14 is 15 bytes, exactly the length of "<!doctype html>".
  auto part = get("/static/shell.html", {{"Range", "bytes=0-14"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<!doctype html>");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-14/" + size);

  // "%65" is "e", so the name is decoded before the file is looked up. "bytes=-8" asks for the
  // last 8 bytes, not for a range that starts at 0.
  auto tail = get("/static/sh%65ll.html", {{"Range", "bytes=-8"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, shell.substr(shell.size() - 8));

  auto beyond = get("/static/shell.html", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + size);

  // If-Range carries a date that is not the file's, so the range is ignored and the whole file
  // sent. A client could otherwise join parts of two different versions.
  auto stale = get("/static/shell.html", {{"Range", "bytes=0-14"}, {"If-Range", net::formatHTTPDate(0)}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, shell);

  auto same = get("/static/shell.html", {{"If-Modified-Since", lastMod}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header("Last-Modified"), lastMod);

  // One second before Last-Modified, the smallest step an HTTP date can express, already counts as
  // changed since then.
  auto older = get("/static/shell.html", {{"If-Modified-Since", net::formatHTTPDate(*net::parseHTTPDate(lastMod) - 1)}});
  EXPECT_EQ(older.status, 200);
}

TEST_F(Routes, ViewWithoutCredentials) {
  server_.Set([](View& v) {
    v.Mode = "content";
    v.Name = "Hall";
    v.Agent = "0.2.12";
    v.Model = "Pi";
    // There are credentials at two depths, in a slideshow item and beside the item list, with
    // different passwords so that a leak of either one is found. The item "x" is not an object.
    v.Content = state::Content{"s1", "Show", "slideshow",
                               json::Raw{R"({"items":[{"type":"website","url":"https://a.test",)"
                                         R"("auth":{"username":"u","password":"pw1"}},"x"],)"
                                         R"("auth":{"username":"u","password":"pw2"}})"}};
  });
  auto r = get("/api/view");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The search covers the whole answer, so a password outside the config would be found too.
  EXPECT_EQ(r.body.find("pw1"), std::string::npos);
  EXPECT_EQ(r.body.find("pw2"), std::string::npos);
  auto v = json::parse(r.body);
  ASSERT_TRUE(v) << r.body;
  // Compared as raw text: the auth members go together with their commas, while the other members
  // and the item "x" stay as they were.
  EXPECT_EQ(v->find("content")->find("config")->raw, R"({"items":[{"type":"website","url":"https://a.test"},"x"]})");
  // "settings", "online" and "at" are present although this test did not set them, while "code",
  // "ip" and "identify" are left out as long as they have no value.
  for (const char* key : {"settings", "online", "agent", "model", "at"}) EXPECT_TRUE(v->find(key)) << key;
  for (const char* key : {"code", "ip", "identify"}) EXPECT_FALSE(v->find(key)) << key;
}

// A big config as read from a message is sent from where it lies, between the view's other
// bytes: the answer over the socket is whole, and a HEAD names the same length.
TEST_F(Routes, ViewWithABigConfigReadFromAMessage) {
  std::string lines;
  // Gives 3000 objects with a comma before all but the first, about 62 KB in total.
  for (int i = 0; i < 3000; ++i) lines += (i ? "," : "") + std::string(R"({"text":"line )") + std::to_string(i) + "\"}";
  std::string config = R"({"lines":[)" + lines + "]}";
  // The config is a node inside a larger parsed message, not a text of its own, which is how the
  // view gets it here.
  auto doc = json::parseOwned(R"({"config":)" + config + "}");
  ASSERT_TRUE(doc);
  server_.Set([&](View& v) {
    v.Mode = "content";
    v.Content = state::Content{"m", "Board", "message", json::Raw(*doc->find("config"))};
  });
  auto r = get("/api/view");
  ASSERT_EQ(r.status, 200);
  auto v = json::parse(r.body);
  ASSERT_TRUE(v) << r.body.substr(0, 200);
  EXPECT_EQ(v->find("content")->find("config")->raw, config);
  // The newline comes after the config, so finding it shows that the bytes behind the big part
  // were sent as well.
  EXPECT_EQ(r.body.back(), '\n');
  auto h = fetch(addr_, "HEAD", "/api/view");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(h->header("ETag"), r.header("ETag"));
}

// No answer of this origin but the shell page may run script or be framed: a website framed in
// the shell page that navigates its frame here must not get a document of the page's origin.
// A cached file is served as the origin typed it only when that is passive media.
TEST_F(Routes, EveryAnswerButTheShellPageIsInertAndUnframable) {
  auto media = std::make_shared<FakeMedia>();
  const std::string page = "<!doctype html><script>parent.document.title='owned'</script>";
  media->add("html", "text/html; charset=utf-8", page);
  // SVG is an image type but can carry script, so it does not count as passive media and is
  // expected as a plain byte stream below.
  media->add("svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  // Upper case, a space and a parameter must not hide a passive type: this one is served as
  // "image/png".
  media->add("png", "IMAGE/PNG ; q=1", "\x89PNG");
  media->add("mp4", "video/mp4", "....ftyp");
  media->add("xml", "application/xhtml+xml", page);
  media->add("none", "", page);
  server_.SetMedia(media);
  // Without a code "/qr.png" answers 404, and the table below expects 200.
  server_.Set([](View& v) { v.Code = "k7m2p9"; });
  const std::string inert =
      "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'";
  // "%73" is "s", so "/static/%73hell.html" gives the same file as "/static/shell.html" but gets
  // the strict policy. The lighter one depends on the path as it was sent, not on the file it
  // leads to.
  struct Case {
    const char* target;
    int status;
    const char* type;    // "" when another test checks it
    std::string policy;
  } cases[] = {
      {"/", 200, "", "frame-ancestors 'none'"},
      {"/show?x", 200, "", "frame-ancestors 'none'"},
      {"/static/shell.html", 200, "", "frame-ancestors 'none'"},
      {"/static/%73hell.html", 200, "", inert},
      {"/static/", 200, "", inert},
      {"/static/blank.html", 200, "", inert},
      {"/blank", 200, "", inert},
      {"/api/view", 200, "", inert},
      {"/qr.png", 200, "", inert},
      {"/health", 200, "", inert},
      {"/nope", 404, "", inert},
      {"/media/nope", 404, "", inert},
      {"/media/html", 200, "application/octet-stream", inert},
      {"/media/svg", 200, "application/octet-stream", inert},
      {"/media/xml", 200, "application/octet-stream", inert},
      {"/media/none", 200, "application/octet-stream", inert},
      {"/media/png", 200, "image/png", inert},
      {"/media/mp4", 200, "video/mp4", inert},
  };
  for (const auto& c : cases) {
    // HEAD must carry the same guard headers, although it has no body that could run or be framed.
    for (const char* method : {"GET", "HEAD"}) {
      auto r = fetch(addr_, method, c.target);
      ASSERT_TRUE(r) << c.target;
      EXPECT_EQ(r->status, c.status) << method << " " << c.target;
      if (*c.type) {
        EXPECT_EQ(r->header("Content-Type"), c.type) << method << " " << c.target;
      }
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << method << " " << c.target;
      EXPECT_EQ(r->header("X-Frame-Options"), "DENY") << method << " " << c.target;
      EXPECT_EQ(r->header("Content-Security-Policy"), c.policy) << method << " " << c.target;
    }
  }
  // Conditionals and ranges of a cached file keep their answers, with the same guard.
  auto part = get("/media/html", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  // Bytes 2 to 5 inclusive are four bytes, hence the length 4.
  EXPECT_EQ(part.body, page.substr(2, 4));
  EXPECT_EQ(part.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(part.header("Content-Security-Policy"), inert);
}

TEST_F(Routes, QRImageFollowsTheCodeAndHealthStaysOk) {
  // No code is set yet, so there is nothing to encode.
  EXPECT_EQ(get("/qr.png").status, 404);
  server_.Set([](View& v) {
    v.Mode = "pairing";
    v.Code = "k7m2p9";
    v.Online = false;
  });
  // The added query does not affect the route. The image must not be stored, because the same path
  // shows another picture once the code changes.
  auto qr = get("/qr.png?1700000000000");
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header("Content-Type"), "image/png");
  EXPECT_EQ(qr.header("Cache-Control"), "no-store");
  // Online is false and the mode is pairing, yet the answer stays "ok": it tells that the server
  // responds, not that the display is connected.
  EXPECT_EQ(get("/health").body, "ok");
}

}  // namespace
}  // namespace ztv::local
