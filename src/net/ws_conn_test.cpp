// The WebSocket connection against real WebSocket servers on 127.0.0.1: reading ahead of the
// caller, back-pressure, descriptor exhaustion and refused header values.
#include "net/ws_conn.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/fake_servers.hpp"
#include "testing/threads.hpp"

namespace ztv::net {
namespace {

using testing::WsPeer;
using testing::WsServer;
using namespace std::chrono_literals;

std::string wsURL(const WsServer& srv) { return "ws" + srv.baseURL().substr(4) + "/x"; }

Result<std::shared_ptr<WsConn>> dial(const WsServer& srv, std::string authorization = {}) {
  int status = 0;
  return WsConn::open(Context::background().withTimeout(5s), {wsURL(srv), std::move(authorization), "", 1 << 20}, status);
}

TEST(WsConn, PingsAndPongsAreHandledWhileNobodyReads) {
  std::mutex mu;
  std::vector<std::string> events;
  WsServer srv([&](WsPeer& p) {
    p.write("first");
    p.ping();
    auto m = p.read();  // meanwhile the client's ping arrives and the pong to ours
    std::lock_guard lk(mu);
    events = p.events;
  });
  auto conn = dial(srv);
  ASSERT_TRUE(conn) << conn.error().text();
  // Nothing calls read yet: the pong can only be seen by a read the connection keeps pending.
  auto pinged = (*conn)->ping(Context::background().withTimeout(5s));
  EXPECT_TRUE(pinged) << pinged.error().text();
  ASSERT_TRUE((*conn)->write(Context::background().withTimeout(5s), "done"));
  auto first = (*conn)->read(Context::background().withTimeout(5s));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "first");
  // The server has gone: the end of the connection follows the messages already received.
  auto end = (*conn)->read(Context::background().withTimeout(5s));
  EXPECT_FALSE(end);
  (*conn)->shutdown();
  std::lock_guard lk(mu);
  EXPECT_EQ(std::set<std::string>(events.begin(), events.end()), (std::set<std::string>{"<ping>", "<pong>", "done"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "done");
}

// Shutting a connection down joins its network thread: none of its threads is left running,
// whether it was shut while open or after its peer went.
TEST(WsConn, ShutdownLeavesNoThreadRunning) {
  WsServer srv([&](WsPeer& p) {
    p.write("hello");
    (void)p.read();
  });
  (void)Context::background().withTimeout(1h);  // the process-wide deadline timer: counted in before
  std::size_t before = testing::threadCount();
  for (int i = 0; i < 2; ++i) {
    auto conn = dial(srv);
    ASSERT_TRUE(conn) << conn.error().text();
    auto first = (*conn)->read(Context::background().withTimeout(5s));
    ASSERT_TRUE(first) << first.error().text();
    // The network thread, the resolver's and the server's, which waits for a message that comes
    // only the second time.
    if (i == 0) {
      EXPECT_GE(testing::threadCount(), before + 2);
    }
    if (i == 1) {
      ASSERT_TRUE((*conn)->write(Context::background().withTimeout(5s), "bye"));
    }
    (*conn)->shutdown();
    conn->reset();
    // The server's side of the connection ends on its own time; the client's are gone already.
    EXPECT_LE(testing::threadCount(), before + 1) << i;
    EXPECT_TRUE(testing::eventually([&] { return testing::threadCount() <= before; })) << i;
  }
}

TEST(WsConn, AFloodMeetsBackPressureAndEveryMessageArrivesInOrder) {
  constexpr int kMessages = 64;
  const std::string filler(512 << 10, 'x');
  std::atomic<int> written{0};
  WsServer srv([&](WsPeer& p) {
    for (int i = 0; i < kMessages; ++i) {
      if (!p.write(std::to_string(i) + ":" + filler)) return;
      ++written;
    }
    (void)p.read();
  });
  auto conn = dial(srv);
  ASSERT_TRUE(conn) << conn.error().text();
  // Let the server write until it cannot: the connection reads ahead only a few MiB.
  int last = -1;
  for (int i = 0; i < 100 && written.load() != last; ++i) {
    last = written.load();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(written.load(), kMessages) << "the connection read the whole flood ahead of its reader";
  for (int i = 0; i < kMessages; ++i) {
    auto m = (*conn)->read(Context::background().withTimeout(10s));
    ASSERT_TRUE(m) << i << ": " << m.error().text();
    ASSERT_EQ(m->substr(0, m->find(':')), std::to_string(i));
    ASSERT_EQ(m->size(), std::to_string(i).size() + 1 + filler.size());
  }
  EXPECT_EQ(written.load(), kMessages);
  (*conn)->shutdown();
}

TEST(WsConn, HeaderValuesWithControlCharactersAreNeverSent) {
  WsServer srv([](WsPeer& p) { (void)p.read(); });
  for (const std::string& auth : {std::string("Bearer a\r\nX-Injected: 1"), std::string("Bearer a\nb"), std::string("Bearer a\0b", 10)}) {
    auto conn = dial(srv, auth);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text().find("control characters"), std::string::npos) << conn.error().text();
  }
  EXPECT_TRUE(srv.targets().empty());
}

// Runs fn in a forked child with at most `limit` descriptors; its exit status, or -signal.
int inChild(rlim_t limit, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(90);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(WsConn, RunningOutOfDescriptorsIsAnErrorValue) {
#ifdef ZTV_SANITIZE
  GTEST_SKIP() << "the undefined-behaviour sanitizer needs spare descriptors (the thread-sanitizer build runs this)";
#endif
  // Fill the table, then free one descriptor at a time: every stage of building a connection
  // meets the shortage once (the event loop, its reactor, the socket, the thread).
  int result = inChild(64, [] {
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    for (int round = 0; round < 16 && !held.empty(); ++round) {
      int status = 0;
      // Nothing listens on port 1: with enough descriptors the dial fails on connect.
      auto conn = WsConn::open(Context::background(), {"ws://127.0.0.1:1/x", "", "", 0}, status);
      if (conn) return 2;
      ::close(held.back());
      held.pop_back();
    }
    return 0;
  });
  EXPECT_EQ(result, 0) << "the child ended with " << (result < 0 ? "signal " : "status ") << std::abs(result);
}

}  // namespace
}  // namespace ztv::net
