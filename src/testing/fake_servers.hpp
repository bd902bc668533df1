// Test-only servers on 127.0.0.1 with random ports (HTTP and WebSocket, plain or TLS), which the
// tests drive to answer, misbehave or stay silent; and test certificates made with openssl.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ztv::testing {

struct TlsFiles {
  std::string caFile, certFile, keyFile;
};
// A fresh CA in dir (ca.pem) and a server certificate it signed for the given subjectAltName,
// such as "IP:127.0.0.1"; files are named after tag. Made with the openssl command.
TlsFiles makeCertificates(const std::string& dir, const std::string& tag, const std::string& san);

struct HttpExchange {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
};
struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::optional<std::size_t> declaredLength;  // a Content-Length above body.size() cuts the body
  bool hang = false;                           // never answer until the server stops
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, such as Location
  // Called once the first half of the body is sent, before the rest goes (a body in two parts).
  std::function<void()> midway;
  bool noLength = false;  // no Content-Length: the body ends when the connection closes
  // After the body, each piece this returns is sent, until an empty one or the server's stop (an
  // endless or trickling body); it may wait between pieces.
  std::function<std::string()> more;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;
  explicit HttpServer(Handler h, const TlsFiles* tls = nullptr);
  ~HttpServer();
  std::string url() const;  // http(s)://127.0.0.1:port
  std::vector<HttpExchange> requests() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The server's side of one accepted WebSocket connection.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The next message; on failure the error says why and closeCode/closeReason hold a close frame's.
  virtual Result<std::string> read() = 0;
  virtual bool write(const std::string& text) = 0;
  // Sends a ping; its pong shows up as "<pong>" in events during a later read.
  virtual bool ping() = 0;
  // Blocks until the server stops (a peer that neither reads nor answers pings).
  virtual void hold() = 0;

  std::string authorization;
  int closeCode = 0;
  std::string closeReason;
  // Messages read and control frames seen, in arrival order: "<ping>", "<pong>" or the message text.
  std::vector<std::string> events;
};

class WsServer {
 public:
  using Session = std::function<void(WsPeer&)>;
  // rejectStatus != 0 answers every upgrade request with that HTTP status instead. plain, when
  // given, answers the requests on the same port that are no upgrade (as a browser's DevTools
  // endpoint serves its target list beside its WebSockets).
  explicit WsServer(Session fn, int rejectStatus = 0, const TlsFiles* tls = nullptr,
                    HttpServer::Handler plain = nullptr);
  ~WsServer();
  std::string baseURL() const;  // http(s)://127.0.0.1:port, as the client is configured
  std::vector<std::string> targets() const;
  std::vector<std::string> authorizations() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy that serves CONNECT only: it opens the tunnel to the address asked for and
// relays bytes both ways, like the proxies of the networks screens sit in.
class ConnectProxy {
 public:
  // answerStatus != 200 refuses every tunnel with that status.
  explicit ConnectProxy(int answerStatus = 200);
  ~ConnectProxy();
  std::string url() const;  // http://127.0.0.1:port
  // Each CONNECT request seen: its request line, then "Proxy-Authorization: " and that value.
  std::vector<std::string> requests() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ztv::testing
