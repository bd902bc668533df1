// The HTTP server against real sockets on 127.0.0.1: keep-alive, HEAD, limits, time-outs and
// graceful shutdown.
#include "local/http_server.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/raw_http.hpp"
#include "testing/threads.hpp"

namespace ztv::local {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::fetch;

// Runs the server on a free loopback port and talks to it as a client over TCP, so framing,
// connection reuse and closing are judged by what comes over the socket. serve() binds, starts and
// hands over the server. Its handler is often echo, whose body repeats the method, target and
// X-Test value so that a reply shows which request it answers. fetch() makes a single exchange,
// while Conn holds a connection open, sends partial or pipelined requests and sees the close.
// Replies on a Conn must be read in the order of the requests.
HttpResponse echo(const HttpRequest& r) {
  return {200, {{"Content-Type", "text/plain"}}, r.method + " " + r.target + " " + std::string(header(r, "X-Test"))};
}

// A gtest ASSERT needs a function returning void, so a failed Listen is recorded by EXPECT and
// reported to the caller as null.
std::unique_ptr<HttpServer> serve(HttpHandler h, Duration headerTimeout = 5s) {
  auto srv = HttpServer::Listen("127.0.0.1:0");
  // The streamed text is evaluated only when the expectation fails, so error() is read only when
  // there is an error.
  EXPECT_TRUE(srv) << srv.error().text();
  if (!srv) return nullptr;
  (*srv)->Serve(std::move(h), headerTimeout);
  // The pointer lies inside the Result, and returning *srv would try to copy it, which a
  // unique_ptr does not allow; hence the explicit move.
  return std::move(*srv);
}

TEST(HttpServer, ListenPicksAFreePortAndReportsIt) {
  auto srv = serve(echo);
  ASSERT_TRUE(srv);
  EXPECT_TRUE(srv->Addr().starts_with("127.0.0.1:"));
  // The address must name the port that was really bound, not the 0 that was asked for.
  EXPECT_NE(srv->Addr(), "127.0.0.1:0");
  auto r = fetch(srv->Addr(), "GET", "/a?b=1", {{"X-Test", "yes"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /a?b=1 yes");
  EXPECT_TRUE(r->has("Date"));
}

// Shutdown joins the serving threads: none is left running once it returns, also with a
// keep-alive connection still open.
TEST(HttpServer, ShutdownLeavesNoThreadRunning) {
  (void)Context::background().withTimeout(1h);  // the process-wide deadline timer: counted in before
  std::size_t before = testing::threadCount();
  auto srv = serve(echo);
  ASSERT_TRUE(srv);
  auto c = Conn::dial(srv->Addr());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto r = c->read();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // Shows that the count sees the server's threads; without this the equality after Shutdown would
  // prove little.
  EXPECT_GT(testing::threadCount(), before);
  srv->Shutdown(50ms);
  EXPECT_EQ(testing::threadCount(), before);
}

TEST(HttpServer, ListenErrors) {
  // Stays alive through the loop so that its port remains in use. Listen alone holds the port;
  // Serve is not needed for that.
  auto taken = HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // In order: a port in use, a service name in place of a number, no port, a port above 65535, and
  // an address from a documentation range that this host is not expected to own.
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
  // Each read must take exactly one reply off the connection, or the next read would start in the
  // middle of an answer.
  for (const char* target : {"/one", "/two", "/three"}) {
    ASSERT_TRUE(c->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto r = c->read();
    ASSERT_TRUE(r) << r.error().text();
    // echo puts a space before the X-Test value, so without that header the body ends in one: "GET
    // /one ".
    EXPECT_EQ(r->body, std::string("GET ") + target + " ");
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c->send("GET /p1 HTTP/1.1\r\nHost: localhost\r\n\r\nGET /p2 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  // Both requests left in one send, so the server may read bytes of the second together with the
  // first. It must keep them for the next answer.
  EXPECT_EQ(c->read()->body, "GET /p1 ");
  EXPECT_EQ(c->read()->body, "GET /p2 ");
  EXPECT_TRUE(c->closedWithin(5s));
}

TEST(HttpServer, HeadHasGetHeadersWithoutBody) {
  auto srv = serve(echo);
  auto c = Conn::dial(srv->Addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("HEAD /x HTTP/1.1\r\nHost: localhost\r\n\r\nGET /y HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The argument tells the reader to expect no body; otherwise it would wait for the bytes that
  // Content-Length announces.
  auto head = c->read(true);
  ASSERT_TRUE(head);
  // The handler sees the method HEAD, so the length is that of "HEAD /x ", 8 bytes, and not the 7
  // of "GET /x ".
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
  // Nothing at all was sent here. The 10s is only a generous bound for slow machines; the close is
  // due after about 100ms.
  EXPECT_TRUE(silent->closedWithin(10s));

  auto slow = Conn::dial(srv->Addr());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->send("GET / HTTP/1.1\r\nHost: localhost\r\n"));  // headers never finished
  EXPECT_TRUE(slow->closedWithin(10s));

  // An idle keep-alive connection is held no longer than a silent new one.
  auto idle = Conn::dial(srv->Addr());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(idle->read());
  EXPECT_TRUE(idle->closedWithin(10s));
}

TEST(HttpServer, OversizedRequestsAreRefused) {
  auto srv = serve(echo);
  // The first case has a 20000-byte header value. The second is refused for its declared length
  // alone, as no body byte is sent. The third has no valid request line.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", 413},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto conn = Conn::dial(srv->Addr());
    ASSERT_TRUE(conn);
    (void)conn->send(c.request);  // the server may close before it has read everything
    auto r = conn->read();
    ASSERT_TRUE(r) << c.status << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status);
    // After a refusal the connection cannot be reused: unread bytes of the refused request could
    // be taken for the start of the next one.
    EXPECT_TRUE(conn->closedWithin(5s));
  }
}

TEST(HttpServer, ThrowingHandlerAnswers500AndServerGoesOn) {
  auto srv = serve([](const HttpRequest& r) -> HttpResponse {
    // An exception that left a server thread uncaught would end the whole process, so it must
    // become a 500 for this one request.
    if (r.target == "/boom") throw std::runtime_error("boom");
    return {200, {}, "fine"};
  });
  EXPECT_EQ(fetch(srv->Addr(), "GET", "/boom")->status, 500);
  EXPECT_EQ(fetch(srv->Addr(), "GET", "/ok")->body, "fine");
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndFinishesOpenRequests) {
  std::promise<void> entered, release;
  // Waiting on the shared future parks the handler until the test sets release, which keeps the
  // request open for as long as the test needs.
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  auto srv = serve([&](const HttpRequest& r) -> HttpResponse {
    // Setting a promise twice throws, so only the first /slow request signals and waits.
    if (r.target == "/slow" && first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return {200, {}, "done " + r.target};
  });
  std::string addr = srv->Addr();
  auto idle = Conn::dial(addr);
  ASSERT_TRUE(idle);
  // One full exchange makes this an idle keep-alive connection rather than one that has not yet
  // sent a request.
  ASSERT_TRUE(idle->send("GET /warm HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(idle->read());

  auto busy = Conn::dial(addr);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Without this wait the shutdown could begin before the server has read the request, and the
  // connection might then count as idle.
  entered.get_future().wait();

  // Shutdown blocks while the slow request is open, so it needs its own thread; the test must go
  // on to release the handler.
  std::thread stopper([&] { srv->Shutdown(30s); });
  // The slow handler is still held at this point, so idle connections are closed without waiting
  // for open requests.
  EXPECT_TRUE(idle->closedWithin(10s));
  release.set_value();
  auto r = busy->read();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "done /slow");
  // The request did not ask for a close. The server adds it because the shutdown began before the
  // answer was written.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy->closedWithin(10s));
  stopper.join();
  EXPECT_FALSE(fetch(addr, "GET", "/after"));
}

TEST(HttpServer, ShutdownGraceEndsAWriteToAClientThatDoesNotRead) {
  // 64 << 20 is 67108864 bytes, far more than socket buffers normally take, so the server's write
  // blocks once the client stops reading.
  auto srv = serve([](const HttpRequest&) { return HttpResponse{200, {}, std::string(64 << 20, 'x')}; });
  auto c = Conn::dial(srv->Addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Wait for the answer to start, so the write is in progress when the shutdown begins.
  ASSERT_TRUE(c->read(true));
  srv->Shutdown(50ms);  // returns although the client never reads the rest
  EXPECT_TRUE(c->closedWithin(10s));
}

TEST(HttpServer, OnlyIPLiteralsAndLocalhostNameTheServer) {
  auto srv = serve(echo);
  // Keeps the colon, as in ":40000", so it can be appended to a host directly.
  std::string port = srv->Addr().substr(srv->Addr().rfind(':'));
  struct Case {
    std::string host;  // empty: no Host header at all
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1" + port, 200},
      {"127.0.0.1", 200},
      {"192.168.1.20:8091", 200},  // a LISTEN_ADDR on the screen's own address
      {"[::1]" + port, 200},
      {"[::1]", 200},
      {"[fe80::1:2]:80", 200},
      {"localhost" + port, 200},
      {"localhost", 200},
      {"LocalHost.", 200},
      {"", 200},
      {"rebind.attacker.example" + port, 421},
      {"rebind.attacker.example", 421},
      {"localhost.attacker.example", 421},
      {"127.0.0.1.nip.io", 421},
      {"x", 421},
      {"1.2.3", 421},
      {"127.0.0.01", 421},
      {"[localhost]", 421},
      {"[::1", 421},
      {":8091", 421},
  };
  for (const auto& c : cases) {
    auto conn = Conn::dial(srv->Addr());
    ASSERT_TRUE(conn);
    std::string request = "GET /api/view HTTP/1.1\r\n";
    if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
    ASSERT_TRUE(conn->send(request + "Connection: close\r\n\r\n"));
    auto r = conn->read();
    ASSERT_TRUE(r) << c.host << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(r->body, "Misdirected Request\n") << c.host;
    }
  }
}

TEST(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
  auto srv = serve(echo, 60s);  // idle connections are not ended by the header time-out here
  // kCap repeats the server's own limit and must change with it: were the server's higher, the
  // extra connections could stay open.
  constexpr int kCap = 256, kExtra = 20;
  std::vector<Conn> held;
  for (int i = 0; i < kCap; ++i) {
    auto c = Conn::dial(srv->Addr());
    ASSERT_TRUE(c) << i;
    held.push_back(std::move(*c));
  }
  // Every one of these is known to the server once it answers on it.
  ASSERT_TRUE(held.back().send("GET /last HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(held.back().read());
  for (int i = 0; i < kExtra; ++i) {
    // The kernel completes the handshake before the server accepts, so dialling succeeds beyond
    // the cap too; the refusal shows only as a close.
    auto c = Conn::dial(srv->Addr());
    ASSERT_TRUE(c) << i;
    EXPECT_TRUE(c->closedWithin(5s)) << "connection " << kCap + i << " was kept open";
  }
  // The held connections still work, and once they go the server takes new ones again.
  ASSERT_TRUE(held.front().send("GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto first = held.front().read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "GET /first ");
  held.clear();
  // Starts as an error so that the loop runs at least once and a failed assertion has a text to
  // print.
  Result<testing::Reply> after = fail("not tried");
  // The server learns of the closed connections only after a moment, and until then a new one may
  // still be over the cap, hence the retries.
  for (int i = 0; i < 50 && !(after && after->status == 200); ++i) after = fetch(srv->Addr(), "GET", "/after");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "GET /after ");
}

TEST(HttpServer, OutOfDescriptorsTheServerWaitsAndServesAgain) {
#ifdef ZTV_SANITIZE
  GTEST_SKIP() << "the undefined-behaviour sanitizer needs spare descriptors (the thread-sanitizer build runs this)";
#endif
  // The child reports its address through addrPipe. The parent ends the child by closing its end
  // of stopPipe.
  int addrPipe[2], stopPipe[2];
  ASSERT_EQ(::pipe(addrPipe), 0);
  ASSERT_EQ(::pipe(stopPipe), 0);
  // A process of its own confines the low descriptor limit to the server, while the parent keeps
  // enough for its 150 clients.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(addrPipe[0]);
    ::close(stopPipe[1]);
    // Far fewer descriptors than the flood below needs, and fewer than the connection cap.
    rlimit rl{64, 64};
    // The exit codes 90, 91 and 92 tell the failed setup step in the parent's last check. _exit
    // skips the exit handlers that the child inherited from the test program.
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(90);
    auto srv = HttpServer::Listen("127.0.0.1:0");
    if (!srv) ::_exit(91);
    (*srv)->Serve(echo, 60s);
    std::string addr = (*srv)->Addr() + "\n";
    if (::write(addrPipe[1], addr.data(), addr.size()) != static_cast<ssize_t>(addr.size())) ::_exit(92);
    // The read below blocks until the parent closes its write end. That end-of-file arrives only
    // because the child has closed its own copy of the write end.
    char c;
    (void)::read(stopPipe[0], &c, 1);
    (*srv)->Shutdown(1s);
    ::_exit(0);
  }
  ::close(addrPipe[1]);
  ::close(stopPipe[0]);
  std::string addr;
  // Reads byte by byte up to the newline. If the child exits early, end-of-file stops the loop and
  // the address stays empty.
  char c;
  while (::read(addrPipe[0], &c, 1) == 1 && c != '\n') addr += c;
  ::close(addrPipe[0]);
  ASSERT_FALSE(addr.empty());
  {
    // The block's end destroys these connections, which frees descriptors in the server before the
    // fetches below.
    std::vector<Conn> flood;
    for (int i = 0; i < 150; ++i) {
      auto conn = Conn::dial(addr);
      if (conn) flood.push_back(std::move(*conn));
    }
    // The server cannot accept all of these; it must neither die nor spin meanwhile.
    std::this_thread::sleep_for(300ms);
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the server process ended";
  }
  Result<testing::Reply> after = fail("not tried");
  for (int i = 0; i < 20 && !(after && after->status == 200); ++i) after = fetch(addr, "GET", "/after");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "GET /after ");
  ::close(stopPipe[1]);
  int status = 0;
  // Waits for the end of the child and reaps it. Exit code 0 is reached only after its Shutdown
  // has returned.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ztv::local
