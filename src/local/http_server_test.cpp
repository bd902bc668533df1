// The HTTP server against real sockets on 127.0.0.1: keep-alive, HEAD, limits, time-outs and
// graceful shutdown.
#include "local/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/raw_http.hpp"

namespace ztv::local {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::fetch;

HttpResponse echo(const HttpRequest& r) {
  return {200, {{"Content-Type", "text/plain"}}, r.method + " " + r.target + " " + std::string(header(r, "X-Test"))};
}

std::unique_ptr<HttpServer> serve(HttpHandler h, Duration headerTimeout = 5s) {
  auto srv = HttpServer::Listen("127.0.0.1:0");
  EXPECT_TRUE(srv) << srv.error().text();
  if (!srv) return nullptr;
  (*srv)->Serve(std::move(h), headerTimeout);
  return std::move(*srv);
}

TEST(HttpServer, ListenPicksAFreePortAndReportsIt) {
  auto srv = serve(echo);
  ASSERT_TRUE(srv);
  EXPECT_TRUE(srv->Addr().starts_with("127.0.0.1:"));
  EXPECT_NE(srv->Addr(), "127.0.0.1:0");
  auto r = fetch(srv->Addr(), "GET", "/a?b=1", {{"X-Test", "yes"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /a?b=1 yes");
  EXPECT_TRUE(r->has("Date"));
}

TEST(HttpServer, ListenErrors) {
  auto taken = HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  for (std::string addr : {taken.value()->Addr(), std::string("127.0.0.1:http-alt"), std::string("127.0.0.1"),
                           std::string("127.0.0.1:70000"), std::string("203.0.113.1:0")}) {
    auto r = HttpServer::Listen(addr);
    ASSERT_FALSE(r) << addr;
    EXPECT_TRUE(r.error().text().starts_with("listen tcp " + addr + ": ")) << r.error().text();
  }
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto srv = serve(echo);
  auto c = Conn::dial(srv->Addr());
  ASSERT_TRUE(c);
  for (const char* target : {"/one", "/two", "/three"}) {
    ASSERT_TRUE(c->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->read();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, std::string("GET ") + target + " ");
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c->send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c->read()->body, "GET /p1 ");
  EXPECT_EQ(c->read()->body, "GET /p2 ");
  EXPECT_TRUE(c->closedWithin(5s));
}

TEST(HttpServer, HeadHasGetHeadersWithoutBody) {
  auto srv = serve(echo);
  auto c = Conn::dial(srv->Addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c->read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(std::string("HEAD /x ").size()));
  EXPECT_EQ(head->header("Content-Type"), "text/plain");
  // Had the HEAD answer carried a body, it would be read here in place of the next answer.
  auto next = c->read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /y ");
}

TEST(HttpServer, SilentClientIsDisconnectedAfterTheHeaderTimeout) {
  auto srv = serve(echo, 100ms);
  auto silent = Conn::dial(srv->Addr());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->closedWithin(10s));

  auto slow = Conn::dial(srv->Addr());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->send("GET / HTTP/1.1\r\nHost: x\r\n"));  // headers never finished
  EXPECT_TRUE(slow->closedWithin(10s));

  // An idle keep-alive connection is held no longer than a silent new one.
  auto idle = Conn::dial(srv->Addr());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle->read());
  EXPECT_TRUE(idle->closedWithin(10s));
}

TEST(HttpServer, OversizedRequestsAreRefused) {
  auto srv = serve(echo);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 413},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto conn = Conn::dial(srv->Addr());
    ASSERT_TRUE(conn);
    (void)conn->send(c.request);  // the server may close before it has read everything
    auto r = conn->read();
    ASSERT_TRUE(r) << c.status << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn->closedWithin(5s));
  }
}

TEST(HttpServer, ThrowingHandlerAnswers500AndServerGoesOn) {
  auto srv = serve([](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/boom") throw std::runtime_error("boom");
    return {200, {}, "fine"};
  });
  EXPECT_EQ(fetch(srv->Addr(), "GET", "/boom")->status, 500);
  EXPECT_EQ(fetch(srv->Addr(), "GET", "/ok")->body, "fine");
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndFinishesOpenRequests) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  auto srv = serve([&](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/slow" && first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return {200, {}, "done " + r.target};
  });
  std::string addr = srv->Addr();
  auto idle = Conn::dial(addr);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle->read());

  auto busy = Conn::dial(addr);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();

  std::thread stopper([&] { srv->Shutdown(30s); });
  EXPECT_TRUE(idle->closedWithin(10s));
  release.set_value();
  auto r = busy->read();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy->closedWithin(10s));
  stopper.join();
  EXPECT_FALSE(fetch(addr, "GET", "/after"));
}

TEST(HttpServer, ShutdownGraceEndsAWriteToAClientThatDoesNotRead) {
  auto srv = serve([](const HttpRequest&) { return HttpResponse{200, {}, std::string(64 << 20, 'x')}; });
  auto c = Conn::dial(srv->Addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Wait for the answer to start, so the write is in progress when the shutdown begins.
  ASSERT_TRUE(c->read(true));
  srv->Shutdown(50ms);  // returns although the client never reads the rest
  EXPECT_TRUE(c->closedWithin(10s));
}

}  // namespace
}  // namespace ztv::local
