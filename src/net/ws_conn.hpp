// A WebSocket client connection whose network work runs on its own thread; callers block on it
// with a context, so reads, writes, pings and closes from different threads never race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ztv::net {

class WsConn {
 public:
  struct Dial {
    std::string url;            // ws:// or wss://
    std::string authorization;  // value of the Authorization header; empty: none
    std::string caFile;         // trusted besides the system store (wss)
    std::size_t readLimit = 0;  // largest inbound message; 0: no limit
    // Through the proxy that https_proxy / http_proxy / no_proxy name, as curl does. Off for
    // loopback peers such as the browser's DevTools endpoint.
    bool proxyFromEnvironment = false;
  };
  struct Impl;

  // Opens the connection within ctx. When the server answered the upgrade request with another
  // status than 101, handshakeStatus holds it (else 0; a proxy's refusal is not a handshake status).
  static Result<std::shared_ptr<WsConn>> open(const Context& ctx, const Dial& d, int& handshakeStatus);

  explicit WsConn(std::unique_ptr<Impl> impl);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // The next whole message, text or binary, in arrival order. The network thread keeps reading
  // ahead of this into a small bounded queue, so pings, pongs and close frames are handled
  // while the caller is busy elsewhere; a message is never dropped. When the connection ends,
  // the messages already received come first, then its error.
  Result<std::string> read(const Context& ctx);
  // One text message; writes from several threads go out one after the other. A write that ctx
  // cuts short leaves the connection dropped.
  Done write(const Context& ctx, std::string text);
  // A ping; succeeds when its pong has come back.
  Done ping(const Context& ctx);
  // The close handshake with status and reason.
  Done close(const Context& ctx, std::uint16_t code, std::string reason);
  // Closes the socket at once, without a close handshake; blocked calls then fail.
  void drop();
  // Drops the connection and stops its thread; every later call fails at once.
  void shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

extern const Error ErrConnClosed;  // "websocket: connection closed"

}  // namespace ztv::net
