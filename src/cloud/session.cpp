// Outbound messages of a live session: each is one JSON text message, written under the
// session's lock with its own deadline.
#include "cloud/session.hpp"

#include "base/base64.hpp"
#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "net/ws_conn.hpp"

namespace ztv::cloud {

Session::Session(std::shared_ptr<net::WsConn> conn, Logger log, Context ctx, std::string agent, Duration writeTimeout)
    : conn_(std::move(conn)), log_(std::move(log)), ctx_(std::move(ctx)), agent_(std::move(agent)),
      writeTimeout_(writeTimeout) {}

Done Session::send(const wire::Outbound& msg) {
  auto text = wire::toJSON(msg);
  if (!text) return fail(text.error());
  std::lock_guard lk(mu_);
  return conn_->write(ctx_.withTimeout(writeTimeout_), std::move(*text));
}

Done Session::Heartbeat(const wire::Telemetry& t, const wire::Player& p) {
  wire::Outbound m;
  m.Type = "heartbeat";
  m.Agent = agent_;
  m.Telemetry = t;
  m.Player = p;
  return send(m);
}

Done Session::CommandResult(const std::string& id, const std::string& status, const json::Raw& result) {
  wire::Outbound m;
  m.Type = "command_result";
  m.CommandID = id;
  m.Status = status;
  m.Result = result;
  // A result that is not one JSON value cannot be embedded. The control plane must not take the
  // command for done without the result it asked for: the answer says it failed, and why.
  if (Error bad = result.empty() ? Error() : errOf(result.read())) {
    m.Status = "failed";
    json::Writer w;
    w.beginObject().field("error", Error::wrap("command result cannot be encoded", bad).text()).endObject();
    m.Result = {w.take()};
  }
  return send(m);
}

Done Session::Screenshot(const std::string& id, std::string_view png) {
  wire::Outbound m;
  m.Type = "screenshot";
  m.CommandID = id;
  m.PNG = base64Encode(png);
  return send(m);
}

Done Session::Logs(const std::string& id, const std::string& text) {
  wire::Outbound m;
  m.Type = "logs";
  m.CommandID = id;
  m.Logs = text;
  return send(m);
}

}  // namespace ztv::cloud
