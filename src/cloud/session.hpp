// The handle through which other tasks send messages on a live control-plane session.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/log.hpp"
#include "wire/records.hpp"

namespace ztv::net {
class WsConn;
}

namespace ztv::cloud {

// A Session may outlive its connection; every send then fails.
class Session {
 public:
  // Made by Client::Connect. ctx is the session's context, from which each write's deadline derives.
  Session(std::shared_ptr<net::WsConn> conn, Logger log, Context ctx, std::string agent, Duration writeTimeout);

  // Encodes msg as one JSON text message and writes it; writes never interleave.
  Done send(const wire::Outbound& msg);
  Done Heartbeat(const wire::Telemetry& t, const wire::Player& p);
  Done CommandResult(const std::string& id, const std::string& status, const json::Raw& result);  // empty result: omitted
  Done Screenshot(const std::string& id, std::string_view png);
  Done Logs(const std::string& id, const std::string& text);

 private:
  std::shared_ptr<net::WsConn> conn_;
  std::mutex mu_;  // serialises writes
  Logger log_;
  Context ctx_;
  std::string agent_;
  Duration writeTimeout_;
};

}  // namespace ztv::cloud
