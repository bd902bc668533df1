/*
 * Runs the watchdog loop against a real Unix datagram socket and a real local HTTP server, and
 * tests the pulse on its own. The loop gets its own thread while the test thread collects what
 * reaches the socket; then it is cancelled and joined. The fixture publishes the socket's path in
 * the process-wide NOTIFY_SOCKET variable, so it has to exist before the loop starts.
 */
#include "agent/watchdog.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "local/http_server.hpp"
#include "local/server.hpp"
#include "testing/eventually.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;

// A notify socket of the test's own, named in NOTIFY_SOCKET as systemd would name its socket.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = std::filesystem::temp_directory_path() / ("ztv-notify-" + std::to_string(::getpid()));
    // bind fails on a path that already exists, so a socket file left by an earlier process with
    // the same pid has to go first.
    std::filesystem::remove(path_);
    fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Without this 100 ms limit, recv on a silent socket would block and drain could not notice
    // that its time is up.
    timeval tv{0, 100000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove(path_);
  }
  // Every datagram that arrives within the time.
  std::vector<std::string> drain(Duration within) {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      char buf[256];
      ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
      if (n > 0) got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  std::filesystem::path path_;
  Fd fd_;
};

struct Running {
  std::unique_ptr<local::HttpServer> http;
  std::string addr;
};

Running localServer() {
  // Port 0 lets the kernel pick a free port, so the address is read back afterwards.
  auto listener = local::HttpServer::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener.has_value());
  Running r{std::move(*listener), ""};
  r.addr = r.http->Addr();
  auto server = std::make_shared<local::Server>(Logger());
  r.http->Serve(server->Handler(), 5s);
  return r;
}

TEST(Watchdog, PetsOnlyWhileTheServerAnswersAndThePulseBeats) {
  NotifySocket notify;
  Running server = localServer();
  // Never beaten in this test: construction counts as the first beat, fresh under a limit of 1h
  // and stale under 0ns.
  Liveness pulse;
  struct Case {
    const char* name;
    std::string url;
    Duration pulseLimit;
    bool pets;
  } cases[] = {
      {"alive", "http://" + server.addr + "/health", 1h, true},
      {"pulse stopped", "http://" + server.addr + "/health", 0ns, false},
      {"server gone", "http://127.0.0.1:1/health", 1h, false},
      {"server answers an error", "http://" + server.addr + "/no-such-page", 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::background().withCancel();
    // A 50 ms period leaves room for about twelve pets in the 600 ms drain, well above the three
    // asked for.
    WatchdogCheck check{.every = 50ms, .pulseLimit = c.pulseLimit, .healthURL = c.url};
    std::thread loop([&] { petWatchdog(ctx, check, pulse); });
    auto got = notify.drain(600ms);
    ctx.cancel();
    loop.join();
    if (c.pets) {
      EXPECT_GE(got.size(), 3u);
      for (const auto& m : got) EXPECT_EQ(m, "WATCHDOG=1");
    } else {
      EXPECT_TRUE(got.empty()) << got.size() << " pets";
    }
  }
}

TEST(Liveness, FreshUntilTheLimitPasses) {
  Liveness pulse;
  pulse.beat();
  EXPECT_TRUE(pulse.freshWithin(1h));
  EXPECT_TRUE(testing::eventually([&] { return !pulse.freshWithin(10ms); }));
  // Staleness is judged per call against the caller's limit; nothing latches once a shorter limit
  // has been missed.
  EXPECT_TRUE(pulse.freshWithin(1h));  // only older than the short limit
  pulse.beat();
  EXPECT_TRUE(pulse.freshWithin(10ms));
}

}  // namespace
}  // namespace ztv::agent
