// The control-plane client: the pairing calls, the WebSocket session with the Handler it calls and
// the errors callers tell by identity, and plain downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sink.hpp"
#include "cloud/session.hpp"
#include "net/http.hpp"
#include "wire/records.hpp"

namespace ztv::cloud {

// Errors callers recognise by identity.
extern const Error ErrPairingCodeExpired;   // "pairing code expired"
extern const Error ErrDeviceTokenRejected;  // "device token rejected"
extern const Error ErrUnpaired;             // "unpaired by the control plane"

// The agent core's side of a session.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnCommand(const wire::Command& cmd) = 0;
  virtual void OnDesiredState(wire::DesiredState ds) = 0;
  virtual std::pair<wire::Telemetry, wire::Player> StatusNow() = 0;
};

// Test hooks and TLS trust; the defaults are the production values.
struct ClientOptions {
  std::string caFile;  // extra CA bundle to trust; empty = the system trust store only
  Duration requestTimeout = std::chrono::seconds(20), downloadTimeout = std::chrono::seconds(300),
           handshakeTimeout = std::chrono::seconds(20), writeTimeout = std::chrono::seconds(10),
           pingTimeout = std::chrono::seconds(15);
};

// The largest inbound session message.
inline constexpr std::size_t kMaxInboundMessage = 1 << 20;

class Client {
 public:
  // Trailing "/" of baseURL are removed; every request path is appended to it.
  Client(std::string baseURL, std::string agentVersion, Logger log, ClientOptions opts = {});
  const std::string& BaseURL() const;

  Result<wire::PairingStart> StartPairing(const Context& ctx, const wire::Hardware& hw, const std::string& enrollToken,
                                          const std::string& displayName, const std::string& groupID);
  struct Poll {
    std::string DeviceID, DeviceToken;
    bool Claimed = false;
  };
  Result<Poll> PollPairing(const Context& ctx, const std::string& pollToken);

  // Runs one whole session; its error is why it ended (it never ends without one).
  Done Connect(const Context& ctx, const std::string& token, Handler& handler, Duration heartbeat,
                const std::function<void(std::shared_ptr<Session>)>& connected);

  // A download streamed: the body of a 200 answer goes to sink piece by piece as it arrives,
  // never more than limit bytes of it (a longer body is cut without an error); any other status
  // is the error "download: HTTP <status>" and gives the sink nothing. After a read failure the
  // sink holds what arrived before it.
  Done DownloadTo(const Context& ctx, const std::string& url, std::size_t limit, const ByteSink& sink);
  // One request of a file download (net::downloadFile) with this client's trust and, unless the
  // request sets its own, its download time-out.
  Result<net::HttpResult> Transfer(const Context& ctx, const net::HttpRequest& req);

 private:
  std::string baseURL_;
  std::string agent_;
  Logger log_;
  ClientOptions opts_;
};

// The session endpoint of a base URL: https becomes wss, http becomes ws.
std::string sessionURL(std::string_view baseURL);

}  // namespace ztv::cloud
