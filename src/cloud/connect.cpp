// One whole control-plane session: open, hello, the reading loop that feeds the handler, and
// the heartbeat task that sends status and pings until the session ends.
#include "base/json_tree.hpp"
#include "cloud/client.hpp"

#include "base/tasks.hpp"
#include "net/http.hpp"
#include "net/ws_conn.hpp"

namespace ztv::cloud {

namespace {

constexpr std::uint16_t kCloseNormal = 1000;
constexpr Duration kDefaultHeartbeat = std::chrono::seconds(30);
// When the session's context has ended the close handshake gets only a short grace, so that a
// stopping agent is not held up by a silent peer.
constexpr Duration kCloseGraceAfterEnd = std::chrono::seconds(1);

struct HeartbeatTask {
  Context ctx;
  Duration interval;
  Duration pingTimeout;
  Handler& handler;
  std::shared_ptr<Session> session;
  std::shared_ptr<net::WsConn> conn;
  Logger log;

  void run() const {
    // Saturating: a configured interval near 2^63 ns means no heartbeat, not an overflow.
    SteadyTime next = saturatingAdd(std::chrono::steady_clock::now(), interval);
    while (!ctx.waitUntil(next)) {
      next = saturatingAdd(next, interval);
      SteadyTime now = std::chrono::steady_clock::now();
      if (next <= now) next = saturatingAdd(now, interval);  // like a ticker: late ticks are dropped, not bunched
      auto [telemetry, player] = handler.StatusNow();
      if (!session->Heartbeat(telemetry, player)) return;
      auto st = conn->ping(ctx.withTimeout(pingTimeout));
      if (st || ctx.done()) continue;
      log.warn("worker did not answer a ping; dropping the connection", {{"err", st.error()}});
      conn->drop();
      return;
    }
  }
};

void closeConn(const Context& session, net::WsConn& conn, Duration writeTimeout) {
  // The session's own context has often ended by now (by the stop itself): the goodbye gets a short
  // grace beyond it so the control plane sees a clean close, bounded whatever happens.
  (void)conn.close(session.withGrace(kCloseGraceAfterEnd).withTimeout(writeTimeout), kCloseNormal, "bye");
  conn.shutdown();
}

// The reading loop; returns why it ended.
Error readLoop(const Context& ctx, net::WsConn& conn, Handler& handler) {
  for (;;) {
    auto msg = conn.read(ctx);
    if (!msg) return msg.error();
    wire::Inbound in;
    {
      // The raw members of the records share the message's tree: a big state is read once.
      auto node = json::parseOwned(std::move(*msg));
      if (!node || !decode(*node, in)) continue;
    }
    if (in.Type == "command") {
      if (in.Command) handler.OnCommand(*in.Command);
    } else if (in.Type == "desired_state") {
      if (in.State) handler.OnDesiredState(std::move(*in.State));
    } else if (in.Type == "unpaired") {
      return ErrUnpaired;
    }
  }
}

}  // namespace

Done Client::Connect(const Context& ctx, const std::string& token, Handler& handler, Duration heartbeat,
                      const std::function<void(std::shared_ptr<Session>)>& connected) {
  if (heartbeat <= Duration::zero()) heartbeat = kDefaultHeartbeat;
  // A token that cannot go into a header is never sent, and can never be accepted either: the
  // screen has to pair again to get a usable one.
  if (net::hasControlCharacters(token)) {
    return fail(Error::wrap("session: device token holds control characters", ErrDeviceTokenRejected));
  }
  net::WsConn::Dial dial{sessionURL(baseURL_), "Bearer " + token, opts_.caFile, kMaxInboundMessage, true};
  int status = 0;
  auto opened = net::WsConn::open(ctx.withTimeout(opts_.handshakeTimeout), dial, status);
  if (!opened) return fail(status == 401 ? ErrDeviceTokenRejected : opened.error());
  std::shared_ptr<net::WsConn> conn = *opened;

  auto session = std::make_shared<Session>(conn, log_, ctx, agent_, opts_.writeTimeout);
  auto [telemetry, player] = handler.StatusNow();
  wire::Outbound hello;
  hello.Type = "hello";
  hello.Agent = agent_;
  hello.Telemetry = telemetry;
  hello.Player = player;
  if (auto st = session->send(hello); !st) {
    closeConn(ctx, *conn, opts_.writeTimeout);
    return fail(st.error());
  }
  if (connected) connected(session);

  Context hbCtx = ctx.withCancel();
  HeartbeatTask task{hbCtx, heartbeat, opts_.pingTimeout, handler, session, conn, log_};
  Tasks heartbeats(1);
  if (auto started = heartbeats.spawn([task] { task.run(); }); !started) {
    closeConn(ctx, *conn, opts_.writeTimeout);
    return fail(Error::wrap("session: heartbeat task", started.error()));
  }
  Error why = readLoop(ctx, *conn, handler);
  hbCtx.cancel();
  closeConn(ctx, *conn, opts_.writeTimeout);
  // After the shutdown every call of the heartbeat fails at once; the join waits at most for
  // one StatusNow of the handler.
  heartbeats.join();
  return fail(std::move(why));
}

}  // namespace ztv::cloud
