// Tests of the WebSocket session against real WebSocket servers on 127.0.0.1 that answer,
// misbehave or stay silent on purpose.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "cloud/client.hpp"
#include "testing/fake_servers.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::cloud {
namespace {

using testing::WsPeer;
using testing::WsServer;
using std::chrono::milliseconds;

// Connects a real Client to scripted servers in the same process and compares what both ends saw.
// A server's script is a lambda over a WsPeer; many of them read the hello, play their part and
// finish with unpair(), which makes Connect return ErrUnpaired. ConnectRun runs Connect on another
// thread, so that a test can send through the Session or cancel midway; the other tests call
// Connect directly and block. Findings come back through Seen, captured locals and
// RecordingHandler, and a test reads them once Connect has returned or the server's thread has
// been joined.
constexpr const char* kToken = "tok-very-secret";
constexpr const char* kUnpaired = R"({"type":"unpaired"})";

// The callbacks lock mu_, but the tests read commands and states without it, so they must wait
// until Connect has returned.
class RecordingHandler : public Handler {
 public:
  void OnCommand(const wire::Command& c) override {
    std::lock_guard lk(mu_);
    commands.push_back(c);
  }
  void OnDesiredState(wire::DesiredState s) override {
    std::lock_guard lk(mu_);
    states.push_back(s);
  }
  // Fixed values that the hello test looks for again on the server's side, as the texts "51.5" and
  // "healthy".
  std::pair<wire::Telemetry, wire::Player> StatusNow() override {
    wire::Telemetry t;
    t.CPUTempC = 51.5;
    t.UptimeS = 99;
    wire::Player p;
    p.State = "healthy";
    return {t, p};
  }
  std::vector<wire::Command> commands;
  std::vector<wire::DesiredState> states;

 private:
  std::mutex mu_;
};

// What a test server's session saw, handed to the test thread.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  int closeCode = 0;
  std::string closeReason;
  std::vector<milliseconds> readAt;  // since the hello, for each message after it

  // Copies the events as they stand now. Call it before unpair() to leave out what the client
  // sends while closing, or after it to have the close code as well.
  void record(const WsPeer& p) {
    std::lock_guard lk(mu);
    events = p.events;
    closeCode = p.closeCode;
    closeReason = p.closeReason;
  }
  // Updates the close alone, so that events keeps what an earlier record() stored.
  void recordClose(const WsPeer& p) {
    std::lock_guard lk(mu);
    closeCode = p.closeCode;
    closeReason = p.closeReason;
  }
};

// Reads until the client closes, so that the close frame is seen.
void drain(WsPeer& p) {
  while (p.read()) {
  }
}

// Ends the session as an unpairing does, then reads until the client's close.
void unpair(WsPeer& p) {
  p.write(kUnpaired);
  drain(p);
}

// Runs Connect on its own thread; the destructor ends and joins it.
class ConnectRun {
 public:
  // Borrows the client and the handler: both are captured by reference and must be declared before
  // the run, so that they outlive it.
  ConnectRun(Client& c, Handler& h, Duration heartbeat, std::string token = kToken) { start(c, h, heartbeat, token); }
  // Through a client of its own, with a RecordingHandler of its own (handler()).
  explicit ConnectRun(Client c, Duration heartbeat = std::chrono::hours(1)) : client_(std::move(c)) {
    // Started in the body, when client_ has its final address; the thread refers to it and to
    // handler_ until Connect returns.
    start(*client_, handler_, heartbeat, kToken);
  }
  // Waits in the body, before a member is destroyed, because the thread still uses ctx_, mu_, cv_
  // and session_ through this. After wait() has taken the result the future is no longer valid,
  // and waiting on it would be undefined.
  ~ConnectRun() {
    ctx_.cancel();
    if (fut_.valid()) fut_.wait();
  }
  // Call it once at most: get() empties the future.
  Error wait() { return fut_.get(); }
  // Blocks until Connect's callback has stored the session. The copy handed out keeps the Session
  // alive after its connection has ended, which one test relies on.
  std::shared_ptr<Session> session() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return session_ != nullptr || fut_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return session_;
  }
  int connectedCalls() {
    std::lock_guard lk(mu_);
    return connectedCalls_;
  }
  const Context& ctx() const { return ctx_; }
  RecordingHandler& handler() { return handler_; }

 private:
  void start(Client& c, Handler& h, Duration heartbeat, std::string token) {
    // An explicit async launch, as a deferred one would not start Connect until someone waited for
    // the result. The token is captured by value, since the caller's string may be gone before the
    // thread reads it.
    fut_ = std::async(std::launch::async, [this, &c, &h, heartbeat, token] {
      return errOf(c.Connect(ctx_, token, h, heartbeat, [this](std::shared_ptr<Session> s) {
        std::lock_guard lk(mu_);
        session_ = std::move(s);
        // Counted, not just flagged, so that a test can tell one call from several.
        ++connectedCalls_;
        cv_.notify_all();
      }));
    });
  }

  std::optional<Client> client_;  // the client and handler it owns, if any
  RecordingHandler handler_;
  Context ctx_ = Context::background().withCancel();
  std::future<Error> fut_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Session> session_;
  int connectedCalls_ = 0;
};

// The lines vector is borrowed and must outlive the client; with nullptr the log is dropped. The
// mutex is shared with the logger because the logger is used after this function has returned,
// possibly from several threads.
Client makeClient(const std::string& base, std::vector<std::string>* lines = nullptr, ClientOptions opts = {}) {
  auto mu = std::make_shared<std::mutex>();
  Logger log([lines, mu](std::string_view line) {
    std::lock_guard lk(*mu);
    if (lines) lines->emplace_back(line);
  });
  return Client(base, "0.2.12-test", log, opts);
}

// Accepts entries that are not JSON: "<ping>" in a peer's event list does not parse and gives "?",
// so a loop over events can pass every entry through here.
std::string typeOf(const std::string& msg) {
  auto n = json::parse(msg);
  if (!n || !n->find("type")) return "?";
  return std::string(n->find("type")->text);
}

TEST(SessionURL, SchemeAndPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://worker.example", "wss://worker.example/agent/v1/connect"},
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/agent/v1/connect"},
      {"https://worker.example/base", "wss://worker.example/base/agent/v1/connect"},
      {"http://h.example/https://x", "ws://h.example/https://x/agent/v1/connect"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(sessionURL(base), want);
  // Trailing slashes are all removed, not just one, so the path appended later does not start with
  // a double slash.
  EXPECT_EQ(makeClient("https://worker.example///").BaseURL(), "https://worker.example");
}

// Of these statuses only 401 means that the token itself is refused. 403 and 500 stay ordinary
// errors that carry the status in their text, so a caller can tell them from a lost pairing.
TEST(Connect, RefusedHandshakes) {
  struct Case {
    int status;
    bool rejected;
  };
  for (const Case c : {Case{401, true}, Case{403, false}, Case{500, false}}) {
    WsServer srv([](WsPeer&) {}, c.status);
    // The extra slash must not reach the server: the target checked below has a single one in
    // front.
    Client client = makeClient(srv.baseURL() + "/");
    RecordingHandler h;
    bool connected = false;
    Error err = errOf(client.Connect(Context::background(), kToken, h, milliseconds(100),
                                     [&](std::shared_ptr<Session>) { connected = true; }));
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(is(err, ErrDeviceTokenRejected), c.rejected) << err.text();
    if (c.rejected) {
      EXPECT_EQ(err.text(), "device token rejected");
    } else {
      EXPECT_NE(err.text().find(std::to_string(c.status)), std::string::npos) << err.text();
    }
    // The error text may end up in a log, so the token must not be part of it.
    EXPECT_EQ(err.text().find(kToken), std::string::npos);
    EXPECT_FALSE(connected);
    // One request exactly: Connect does not try again by itself after a refusal.
    ASSERT_EQ(srv.targets().size(), 1u);
    EXPECT_EQ(srv.targets()[0], "/agent/v1/connect");
    EXPECT_EQ(srv.authorizations()[0], std::string("Bearer ") + kToken);
  }
}

// The server makes four reads, yet six events are expected: the two pings arrive during the third
// and fourth read and are noted between the heartbeats.
TEST(Connect, HelloFirstThenHeartbeatsEachFollowedByAPing) {
  const auto interval = milliseconds(150);
  Seen seen;
  auto srv = std::make_unique<WsServer>([&](WsPeer& p) {
    ASSERT_TRUE(p.read());  // hello
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.read());  // first heartbeat
    seen.readAt.push_back(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0));
    ASSERT_TRUE(p.read());  // second, after the first ping
    ASSERT_TRUE(p.read());  // third, after the second ping
    // Recorded before unpair(), since a further heartbeat read while draining would make more than
    // six events. The close is not known until afterwards and is added by recordClose().
    seen.record(p);
    unpair(p);
    seen.recordClose(p);
  });
  ConnectRun run(makeClient(srv->baseURL()), interval);
  Error err = run.wait();
  EXPECT_TRUE(is(err, ErrUnpaired)) << err.text();
  EXPECT_EQ(err.text(), "unpaired by the control plane");
  EXPECT_EQ(run.connectedCalls(), 1);
  srv.reset();  // joins the server's thread, which has recorded the close by now

  std::lock_guard lk(seen.mu);
  ASSERT_EQ(seen.events.size(), 6u);
  auto hello = json::parse(seen.events[0]);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->find("type")->text, "hello");
  EXPECT_EQ(hello->find("agent_version")->text, "0.2.12-test");
  EXPECT_EQ(hello->find("telemetry")->find("cpu_temp_c")->text, "51.5");
  EXPECT_EQ(hello->find("player")->find("state")->text, "healthy");
  EXPECT_EQ(typeOf(seen.events[1]), "heartbeat");
  EXPECT_EQ(seen.events[2], "<ping>");
  EXPECT_EQ(typeOf(seen.events[3]), "heartbeat");
  EXPECT_EQ(seen.events[4], "<ping>");
  EXPECT_EQ(typeOf(seen.events[5]), "heartbeat");
  // Heartbeats repeat the agent version, unlike command results, which a later test checks to be
  // without it.
  EXPECT_NE(seen.events[1].find(R"("agent_version":"0.2.12-test")"), std::string::npos);
  // The first heartbeat waits one interval after the hello (a lower bound only).
  EXPECT_GE(seen.readAt[0], interval / 2);
  EXPECT_EQ(seen.closeCode, 1000);
  EXPECT_EQ(seen.closeReason, "bye");
}

// The heartbeat comes every 50 ms and the ping time-out is cut to 200 ms, so the drop happens soon
// after the first unanswered ping.
TEST(Connect, APeerThatNeverAnswersPingsIsDropped) {
  WsServer srv([](WsPeer& p) {
    (void)p.read();
    p.hold();  // reads nothing more, so no pong is ever sent
  });
  std::vector<std::string> lines;
  ClientOptions opts;
  opts.pingTimeout = milliseconds(200);
  ConnectRun run(makeClient(srv.baseURL(), &lines, opts), milliseconds(50));
  Error err = run.wait();
  ASSERT_TRUE(err);
  // The caller must be able to tell a dead connection from an unpairing and from its own
  // cancellation.
  EXPECT_FALSE(is(err, ErrUnpaired));
  EXPECT_FALSE(is(err, ErrCanceled)) << err.text();
  // A single warning for the whole drop. Reading lines without the logger's mutex relies on
  // Connect having returned.
  ASSERT_EQ(lines.size(), 1u);
  auto line = json::parse(lines[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find("level")->text, "WARN");
  EXPECT_EQ(line->find("msg")->text, "worker did not answer a ping; dropping the connection");
  ASSERT_TRUE(line->find("err"));
  EXPECT_NE(line->find("err")->text.find("ping"), std::string::npos);
  EXPECT_EQ(lines[0].find(kToken), std::string::npos);
}

// Pads with trailing spaces, which JSON allows, so that messages differ in size and not in
// meaning. The size must be at least the 73 bytes of the text itself, or the subtraction wraps
// around; for 1048576 it adds 1048503 spaces.
std::string desiredStateOfSize(std::size_t size) {
  std::string msg = R"({"type":"desired_state","state":{"version":5,"content":{},"settings":{}}})";
  msg.append(size - msg.size(), ' ');
  return msg;
}

// The limit is inclusive: 1048576 bytes reach the handler, while one byte more ends the session
// with close code 1009, message too big, and the handler hears nothing.
TEST(Connect, InboundMessagesUpToOneMebibyte) {
  struct Case {
    std::size_t size;
    bool fits;
  };
  for (const Case c : {Case{1048576, true}, Case{1048577, false}}) {
    Seen seen;
    RecordingHandler h;
    Error err;
    {
      WsServer srv([&](WsPeer& p) {
        (void)p.read();
        p.write(desiredStateOfSize(c.size));
        // In the oversized case the client closes before it acts on this message, so Connect
        // returns some error other than ErrUnpaired.
        unpair(p);
        seen.record(p);
      });
      Client client = makeClient(srv.baseURL());
      // Uses the test's own handler, as h.states is examined after this run has been destroyed.
      ConnectRun run(client, h, std::chrono::hours(1));
      err = run.wait();
    }  // the server's end joins its connection thread, so what it saw is recorded
    EXPECT_EQ(is(err, ErrUnpaired), c.fits) << c.size << ": " << err.text();
    EXPECT_EQ(h.states.size(), c.fits ? 1u : 0u) << c.size;
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.closeCode, c.fits ? 1000 : 1009) << c.size;
  }
}

// Ten messages go out and three arrive. Seven are skipped: broken JSON, an array, two types that
// the handler never hears of, a missing state, a null command and a time that does not parse. The
// trailing space after c1 and the missing time in c2 are accepted.
TEST(Connect, SkipsWhatDoesNotDecodeAndPassesTheRestInOrder) {
  // Odd spacing, z before a, and angle brackets: parsing and writing this again would change it,
  // so the comparison at the end shows that the content is passed on byte for byte.
  const char* content = R"({ "z": 1,  "a" : ["<b>"] })";
  WsServer srv([&](WsPeer& p) {
    (void)p.read();
    for (std::string m : {std::string("not json"), std::string("[1,2]"), std::string(R"({"type":"bogus"})"),
                          std::string(R"({"type":"pong"})"), std::string(R"({"type":"desired_state"})"),
                          std::string(R"({"type":"command","command":null})"),
                          std::string(R"({"type":"command","command":{"id":"c0","type":"x","at":"yesterday"}})"),
                          std::string(R"({"type":"command","command":{"id":"c1","type":"reboot","at":"2024-01-01T00:00:00Z"}} )"),
                          std::string(R"({"type":"desired_state","state":{"version":7,"content":)") + content +
                              R"(,"settings":{}}})",
                          std::string(R"({"type":"command","command":{"id":"c2","type":"screenshot"}})")}) {
      p.write(m);
    }
    unpair(p);
  });
  ConnectRun run(makeClient(srv.baseURL()));
  Error err = run.wait();
  // ErrUnpaired comes from the last message, so none of the bad ones before it ended the session.
  EXPECT_TRUE(is(err, ErrUnpaired)) << err.text();
  const RecordingHandler& h = run.handler();
  ASSERT_EQ(h.commands.size(), 2u);
  EXPECT_EQ(h.commands[0].ID, "c1");
  EXPECT_EQ(h.commands[0].Type, "reboot");
  EXPECT_EQ(h.commands[1].ID, "c2");
  ASSERT_EQ(h.states.size(), 1u);
  EXPECT_EQ(h.states[0].Version, 7);
  EXPECT_EQ(h.states[0].Content.text(), content);
}

// Two threads answer at once through one Session; its lock must keep each message whole on the
// wire.
TEST(Connect, ConcurrentAnswersArriveAsWholeMessages) {
  constexpr int kAnswers = 2;
  std::vector<std::string> got;
  std::mutex gotMu;
  WsServer srv([&](WsPeer& p) {
    (void)p.read();
    for (int i = 0; i < kAnswers; ++i) {
      auto m = p.read();
      // Just ends the script if the session breaks; the count of received messages then fails the
      // test.
      if (!m) return;
      std::lock_guard lk(gotMu);
      got.push_back(*m);
    }
    unpair(p);
  });
  ConnectRun run(makeClient(srv.baseURL()));
  auto session = run.session();
  ASSERT_NE(session, nullptr);

  // Large answers, so that unserialised writes would interleave their frames.
  const std::string big(3 << 20, 'x');
  std::vector<std::thread> senders;
  std::promise<void> go;
  // A shared future as starting gate: both senders wait on it and are released together, which
  // makes their writes likely to overlap.
  auto start = go.get_future().share();
  std::atomic<int> ok{0};
  for (int i = 0; i < kAnswers; ++i) {
    senders.emplace_back([&, i] {
      start.wait();
      // A JSON string of one letter and then the filler, for example "axxx…" for i = 0. The parsed
      // text has no quotes, hence big.size() + 1 below.
      json::Raw result{"\"" + std::string(1, static_cast<char>('a' + i)) + big + "\""};
      if (session->CommandResult("cmd-" + std::to_string(i), "completed", result)) ++ok;
    });
  }
  go.set_value();
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok.load(), kAnswers);
  Error err = run.wait();
  EXPECT_TRUE(is(err, ErrUnpaired)) << err.text();

  std::lock_guard lk(gotMu);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kAnswers));
  // A set, because either sender may get the lock first.
  std::set<std::string> ids;
  for (const auto& m : got) {
    auto n = json::parse(m);
    ASSERT_TRUE(n) << "message is not whole JSON";
    EXPECT_EQ(n->find("type")->text, "command_result");
    EXPECT_EQ(n->find("status")->text, "completed");
    EXPECT_EQ(n->find("result")->text.size(), big.size() + 1);
    // Session fills in the agent version for heartbeats only, and an unset field is left out of
    // the JSON.
    EXPECT_FALSE(n->find("agent_version"));
    ids.emplace(n->find("command_id")->text);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"cmd-0", "cmd-1"}));
  // The handle outlives its connection: writes through it now fail.
  EXPECT_FALSE(session->Logs("cmd-2", "bundle"));
}

TEST(Connect, OtherAnswerKinds) {
  std::vector<std::string> got;
  WsServer srv([&](WsPeer& p) {
    // Seven reads: the hello at index 0 and then the six answers in the order sent. The run's
    // default interval of one hour keeps heartbeats from taking up one of them.
    for (int i = 0; i < 7; ++i) {
      auto m = p.read();  // a text frame that is not UTF-8 fails here, as at the control plane
      if (!m) return;
      got.push_back(*m);
    }
    unpair(p);
  });
  ConnectRun run(makeClient(srv.baseURL()));
  auto session = run.session();
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->Screenshot("s1", std::string("\x89PNG\r\n", 6)));
  EXPECT_TRUE(session->Logs("l1", "line <1>\n"));
  // An empty result is no error: the field is omitted and the status stays as given.
  EXPECT_TRUE(session->CommandResult("c1", "failed", json::Raw{}));
  // The send itself succeeds. CommandResult finds that the text does not parse, replaces
  // "completed" by "failed" and puts the reason in place of the result.
  EXPECT_TRUE(session->CommandResult("c2", "completed", json::Raw{"{not json"}));
  // A tool's output with a stray byte and a file name of bytes FF FE in a bundle.
  EXPECT_TRUE(session->Logs("l2", "tool \xff output\n-rw-r----- 1 ztv ztv 0 \xff\xfe\n"));
  // A result whose text is not UTF-8 is no JSON value either.
  EXPECT_TRUE(session->CommandResult("c3", "completed", json::Raw{"{\"ssid\":\"Caf\xe9\"}"}));
  // The server stores nothing in got after sending the unpairing that ends this wait, so got can
  // be read without a lock.
  EXPECT_TRUE(is(run.wait(), ErrUnpaired));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[1], R"({"type":"screenshot","command_id":"s1","png_base64":"iVBORw0K"})");
  EXPECT_EQ(got[2], R"({"type":"logs","command_id":"l1","logs":"line \u003c1\u003e\n"})");
  EXPECT_EQ(got[3], R"({"type":"command_result","command_id":"c1","status":"failed"})");
  // Never a success without its result: the answer fails and says why.
  for (const auto& [index, id] : {std::pair{4, "c2"}, std::pair{6, "c3"}}) {
    auto answer = json::parse(got[index]);
    ASSERT_TRUE(answer) << got[index];
    EXPECT_EQ(answer->find("command_id")->text, id);
    EXPECT_EQ(answer->find("status")->text, "failed") << got[index];
    ASSERT_TRUE(answer->find("result")) << got[index];
    EXPECT_TRUE(answer->find("result")->find("error")->text.starts_with("command result cannot be encoded: json: "))
        << got[index];
  }
  // Logs are repaired where results are refused: each byte that is not UTF-8 becomes one U+FFFD
  // (EF BF BD), so FF gives one and FF FE gives two. A stray byte thus costs neither the bundle
  // nor the session.
  EXPECT_EQ(got[5], "{\"type\":\"logs\",\"command_id\":\"l2\",\"logs\":\"tool \xEF\xBF\xBD output\\n"
                    "-rw-r----- 1 ztv ztv 0 \xEF\xBF\xBD\xEF\xBF\xBD\\n\"}");
}

TEST(Connect, CancellationEndsTheSessionWithAClose) {
  Seen seen;
  auto srv = std::make_unique<WsServer>([&](WsPeer& p) {
    drain(p);
    seen.record(p);
  });
  ConnectRun run(makeClient(srv->baseURL()));
  // Waits for the session first, so that the cancellation meets a live connection and not the
  // handshake.
  ASSERT_NE(run.session(), nullptr);
  run.ctx().cancel();
  Error err = run.wait();
  EXPECT_TRUE(is(err, ErrCanceled)) << err.text();
  srv.reset();  // joins the server's thread, which has seen the close by now
  std::lock_guard lk(seen.mu);
  // Cancelling closes as politely as an unpairing does, with the normal code and the same reason.
  EXPECT_EQ(seen.closeCode, 1000);
  EXPECT_EQ(seen.closeReason, "bye");
}

// HEARTBEAT=2562047h47m16s is a valid configuration: it means no heartbeat at all, never a
// deadline that wraps into the past and sends them without pause.
TEST(Connect, AHeartbeatIntervalNearTheLargestDurationSendsNone) {
  // The first value is 9223372036 s, less than a second below what a signed 64-bit count of
  // nanoseconds can hold, so adding it to a present time would overflow.
  for (Duration heartbeat : {Duration(std::chrono::hours(2562047) + std::chrono::minutes(47) + std::chrono::seconds(16)),
                             Duration::max()}) {
    Seen seen;
    auto srv = std::make_unique<WsServer>([&](WsPeer& p) {
      ASSERT_TRUE(p.read());  // hello
      std::this_thread::sleep_for(milliseconds(200));  // room for a wrapped ticker to send
      unpair(p);
      // Recorded after unpair(), whose draining reads whatever the client sent during the sleep;
      // earlier, a wrongly sent heartbeat would go unnoticed.
      seen.record(p);
    });
    ConnectRun run(makeClient(srv->baseURL()), heartbeat);
    EXPECT_TRUE(is(run.wait(), ErrUnpaired));
    srv.reset();
    std::lock_guard lk(seen.mu);
    ASSERT_FALSE(seen.events.empty());
    EXPECT_EQ(typeOf(seen.events[0]), "hello");
    for (size_t i = 1; i < seen.events.size(); ++i) EXPECT_NE(typeOf(seen.events[i]), "heartbeat") << heartbeat.count();
  }
}

// The peer does not answer the close either, yet Connect must come back, and with the cancellation
// as its error rather than a time-out.
TEST(Connect, CancellationWhileAPeerIsSilent) {
  WsServer srv([](WsPeer& p) { p.hold(); });
  ClientOptions opts;
  opts.writeTimeout = milliseconds(100);  // bounds the close handshake with the silent peer
  ConnectRun run(makeClient(srv.baseURL(), nullptr, opts));
  ASSERT_NE(run.session(), nullptr);
  run.ctx().cancel();
  EXPECT_TRUE(is(run.wait(), ErrCanceled));
}

TEST(Connect, OpeningFailures) {
  // A server that takes the upgrade request and never answers it: the handshake deadline ends it.
  testing::HttpServer silent([](const testing::HttpExchange&) { return testing::HttpReply{.hang = true}; });
  ClientOptions opts;
  opts.handshakeTimeout = milliseconds(200);
  RecordingHandler h;
  Error err = errOf(makeClient(silent.url(), nullptr, opts).Connect(Context::background(), kToken, h, milliseconds(100), nullptr));
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, ErrDeadlineExceeded)) << err.text();

  // Nothing listening (port 1 needs root to listen on).
  err = errOf(makeClient("http://127.0.0.1:1").Connect(Context::background(), kToken, h, milliseconds(100), nullptr));
  ASSERT_TRUE(err);
  // An unreachable server says nothing about the token, so the pairing must survive it.
  EXPECT_FALSE(is(err, ErrDeviceTokenRejected));
  EXPECT_NE(err.text().find("connect"), std::string::npos) << err.text();
}

// A handler whose first desired state takes long to apply, as a slow navigation does.
class SlowHandler : public RecordingHandler {
 public:
  explicit SlowHandler(Duration firstTakes) : firstTakes_(firstTakes) {}
  void OnDesiredState(wire::DesiredState s) override {
    // Sleeps before the base class takes its lock, and only while no state has been applied, so
    // later states pass at once.
    if (applied_.load() == 0) std::this_thread::sleep_for(firstTakes_);
    RecordingHandler::OnDesiredState(s);
    // Counted after the state is stored. The server's thread polls this number, which is why it is
    // atomic.
    ++applied_;
  }
  int applied() const { return applied_.load(); }

 private:
  Duration firstTakes_;
  std::atomic<int> applied_{0};
};

std::string desiredState(int version) {
  return R"({"type":"desired_state","state":{"version":)" + std::to_string(version) + R"(,"content":{},"settings":{}}})";
}

// The 20 s of the first state exceed the 15 s ping time-out. Were pongs not read while the handler
// is busy, the client would drop the connection before the state was applied.
TEST(Connect, StaysUpWithPingsAnsweredWhileADesiredStateTakesTwentySeconds) {
  Seen seen;
  SlowHandler h(std::chrono::seconds(20));
  std::atomic<int> serverPongs{0};
  auto srv = std::make_unique<WsServer>([&](WsPeer& p) {
    ASSERT_TRUE(p.read());  // hello
    p.write(desiredState(1));
    p.write(desiredState(2));  // waits behind the slow first one
    // Ping the agent while it applies; each read returns with the next heartbeat.
    while (h.applied() < 2) {
      // The read also takes in the agent's pong, which is noted among the events, and its wait for
      // a heartbeat paces the loop to about two rounds a second.
      if (!p.ping() || !p.read()) return;
    }
    for (const auto& e : p.events) serverPongs += e == "<pong>";
    unpair(p);
    seen.recordClose(p);
  });
  std::vector<std::string> lines;
  Client client = makeClient(srv->baseURL(), &lines);  // the production ping time-out, 15 s
  ConnectRun run(client, h, milliseconds(500));
  Error err = run.wait();
  EXPECT_TRUE(is(err, ErrUnpaired)) << err.text();
  srv.reset();
  // A dropped connection would have logged a warning, so the log must stay empty.
  for (const auto& l : lines) ADD_FAILURE() << "unexpected log line: " << l;
  ASSERT_EQ(h.states.size(), 2u);
  EXPECT_EQ(h.states[0].Version, 1);
  EXPECT_EQ(h.states[1].Version, 2);
  // A heartbeat every half second for 20 s, each after a ping of ours and one of the server's.
  EXPECT_GE(serverPongs.load(), 20);
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.closeCode, 1000);
}

TEST(Connect, ATokenWithControlCharactersIsNeverSent) {
  WsServer srv([](WsPeer& p) { drain(p); });
  Client client = makeClient(srv.baseURL());
  RecordingHandler h;
  // A line break would end the Authorization header and start another one. The token with a NUL
  // needs its length, 3, as the literal would otherwise stop at the NUL.
  for (const std::string& token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("t\0k", 3), std::string("tok\x7f")}) {
    Error err = errOf(client.Connect(Context::background(), token, h, milliseconds(100), nullptr));
    ASSERT_TRUE(err);
    // Such a token can never be accepted: the screen pairs again instead of retrying forever.
    EXPECT_TRUE(is(err, ErrDeviceTokenRejected)) << err.text();
    EXPECT_EQ(err.text().find(token), std::string::npos) << err.text();
  }
  // The tokens are refused before a request goes out, so the server has seen no target.
  EXPECT_TRUE(srv.targets().empty());
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    // Clears these variables first, so that the proxy settings of the machine do not reach the
    // test. Pass only names from this list, as no others are restored.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      // Copied at once, since changing the environment can invalidate the pointer. No value means
      // unset, which differs from set but empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Connect, ThroughAnHTTPProxyAsCurlWould) {
  testing::TempDir dir;
  testing::TlsFiles tls = testing::makeCertificates(dir.path(), "proxy", "IP:127.0.0.1");
  ASSERT_FALSE(tls.caFile.empty()) << "openssl could not make certificates";
  auto withAuth = [](const std::string& url) { return "http://agent:s%40cret@" + url.substr(7); };
  struct Case {
    const char* name;
    bool tls;
    const char* variable;
    bool credentials;
    const char* noProxy;
    bool throughProxy;
  };
  const Case cases[] = {
      {"wss through https_proxy", true, "https_proxy", false, "", true},
      {"ws through http_proxy, with credentials", false, "http_proxy", true, "", true},
      {"wss through all_proxy", true, "all_proxy", false, "", true},
      {"no_proxy lists the host", true, "https_proxy", false, "localhost,127.0.0.1", false},
      {"a plain session ignores https_proxy", false, "https_proxy", false, "", false},
  };
  for (const auto& c : cases) {
    testing::ConnectProxy proxy;
    std::atomic<bool> helloSeen{false};
    WsServer srv(
        [&](WsPeer& p) {
          if (p.read()) helloSeen = true;
          unpair(p);
        },
        0, c.tls ? &tls : nullptr);
    // Set after the proxy and the server have started, because the values contain the proxy's
    // address.
    ScopedEnv env{{c.variable, c.credentials ? withAuth(proxy.url()) : proxy.url()}, {"no_proxy", c.noProxy}};
    ClientOptions opts;
    opts.caFile = tls.caFile;
    RecordingHandler h;
    // Connect also works without a callback for the session.
    Error err = errOf(makeClient(srv.baseURL(), nullptr, opts).Connect(Context::background(), kToken, h, std::chrono::hours(1), nullptr));
    EXPECT_TRUE(is(err, ErrUnpaired)) << c.name << ": " << err.text();
    EXPECT_TRUE(helloSeen.load()) << c.name;
    auto seen = proxy.requests();
    if (!c.throughProxy) {
      EXPECT_TRUE(seen.empty()) << c.name;
      continue;
    }
    // Two entries stand for one tunnel: the request line and the proxy credentials, empty if there
    // are none. A plain ws session is tunnelled with CONNECT too.
    ASSERT_EQ(seen.size(), 2u) << c.name;
    // Takes what follows the last colon, as the scheme has one as well.
    std::string port = srv.baseURL().substr(srv.baseURL().rfind(':') + 1);
    EXPECT_EQ(seen[0], "CONNECT 127.0.0.1:" + port + " HTTP/1.1") << c.name;
    EXPECT_EQ(seen[1], std::string("Proxy-Authorization: ") + (c.credentials ? "Basic YWdlbnQ6c0BjcmV0" : "")) << c.name;
    // The bearer token goes inside the tunnel only.
    EXPECT_EQ(seen[1].find(kToken), std::string::npos);
  }
}

// A 401 from the proxy concerns the proxy's own credentials. Taken for the control plane's 401, it
// would make the screen pair again for nothing.
TEST(Connect, AProxyRefusalIsNotATokenRejection) {
  for (int status : {401, 403, 407, 502}) {
    testing::ConnectProxy proxy(status);
    WsServer srv([](WsPeer& p) { drain(p); });
    ScopedEnv env{{"http_proxy", proxy.url()}};
    RecordingHandler h;
    Error err = errOf(makeClient(srv.baseURL()).Connect(Context::background(), kToken, h, milliseconds(100), nullptr));
    ASSERT_TRUE(err) << status;
    EXPECT_FALSE(is(err, ErrDeviceTokenRejected)) << status;
    EXPECT_NE(err.text().find("proxy answered HTTP " + std::to_string(status)), std::string::npos) << err.text();
    EXPECT_TRUE(srv.targets().empty()) << status;
  }
}

}  // namespace
}  // namespace ztv::cloud
