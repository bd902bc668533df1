// Synchronous Beast servers for the tests: one thread accepts, one thread serves each connection.
// Stopping shuts every socket down, which wakes any thread blocked on it.
#include "testing/fake_servers.hpp"

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "testing/run.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <thread>

namespace ztv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Writes one shell script that makes the CA key and certificate, then the server key and request,
// then signs the request with the CA. dir, tag and san go into the script text as they are, so
// none may hold a single quote, and san, being part of printf's format, no percent sign.
TlsFiles makeCertificates(const std::string& dir, const std::string& tag, const std::string& san) {
  std::string p = dir + "/" + tag;
  std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string script =
      "set -e; cd '" + dir + "'\n" +
      "openssl req -x509" + key + " -keyout '" + p + "-ca.key' -out '" + p + "-ca.pem' -days 2" +
      " -subj /CN=ztv-test-ca-" + tag +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n" +
      "openssl req -new" + key + " -keyout '" + p + ".key' -out '" + p + ".csr' -subj /CN=ztv-test-server\n" +
      "printf 'subjectAltName=" + san + "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > '" + p +
      ".ext'\n" + "openssl x509 -req -in '" + p + ".csr' -CA '" + p + "-ca.pem' -CAkey '" + p +
      "-ca.key' -CAcreateserial -out '" + p + ".pem' -days 2 -extfile '" + p + ".ext'\n";
  // Because of set -e the first failing openssl command ends the script, so any failure, the time
  // limit included, gives three empty paths.
  if (run({"/bin/sh", "-c", script}, std::chrono::seconds(60)).exitCode != 0) return {};
  return TlsFiles{p + "-ca.pem", p + ".pem", p + ".key"};
}

namespace {

// Accepts on 127.0.0.1 with a random port and runs fn for each connection on its own thread.
class Listener {
 public:
  using OnConn = std::function<void(tcp::socket)>;
  // The acceptor is bound and listening once constructed, so port() is valid and clients can queue
  // before the loop runs. The thread starts in the body, not in the initializer list, because it
  // uses mu_ and other members declared after thread_.
  explicit Listener(OnConn fn) : fn_(std::move(fn)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~Listener() { stop(); }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Returns once the accept thread and each connection's thread have ended, so a handler that
  // never returns blocks it, and a call from a connection's thread would wait for itself. Later
  // calls, such as the destructor's after a server's own, return early.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (const Fd& fd : fds_) ::shutdown(fd.get(), SHUT_RDWR);
    }
    cv_.notify_all();
    // Joined without holding mu_, which acceptLoop and waitStop need in order to finish. Once this
    // thread is gone nothing adds to conns_, so the swap below gets every connection.
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    fds_.clear();
  }

  void waitStop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_; });
  }

 private:
  // stopped_ is checked under the same lock that stop() holds while it shuts down fds_. A
  // connection accepted just before a stop is thus either in fds_ already or dropped here, and
  // never left with a thread that nobody wakes.
  void acceptLoop() {
    for (;;) {
      tcp::socket s(ioc_);
      beast::error_code ec;
      acceptor_.accept(s, ec);
      std::lock_guard lk(mu_);
      if (stopped_) return;
      if (ec) continue;
      // Our own duplicate of the descriptor: stop() can shut the socket down without racing
      // with the serving thread's close and a reuse of the number.
      Fd own(::dup(s.native_handle()));
      // The number is taken before the move and stays valid for the thread, since stop() clears
      // fds_ only after joining it.
      int fd = own.get();
      fds_.push_back(std::move(own));
      conns_.emplace_back([this, fd, s = std::move(s)]() mutable {
        // The duplicate in fds_ keeps the connection open even after fn_ has destroyed its socket,
        // so the shutdown after this call is what lets the client see the end. A body without a
        // Content-Length depends on that.
        fn_(std::move(s));
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  OnConn fn_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<Fd> fds_;
  std::vector<std::thread> conns_;
};

// A null result means plain TCP, and both onConn methods choose by it. The files are loaded here,
// so tls need not outlive the call; a file that cannot be loaded throws out of the server's
// constructor.
std::unique_ptr<ssl::context> serverTLS(const TlsFiles* tls) {
  if (!tls) return nullptr;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(tls->certFile);
  ctx->use_private_key_file(tls->keyFile, ssl::context::pem);
  return ctx;
}

// Builds the response as text, so the Content-Length may disagree with the body and extra headers
// go out unchecked. An empty type or length leaves its header out.
std::string rawResponse(int status, const std::string& type, std::optional<std::size_t> length, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + body;
}

// A header sent twice keeps only its last value.
HttpExchange exchangeOf(const http::request<http::string_body>& req) {
  HttpExchange ex;
  ex.method = std::string(req.method_string());
  ex.target = std::string(req.target());
  ex.body = req.body();
  for (const auto& f : req) {
    ex.headers[toLower(std::string(f.name_string()))] = std::string(f.value());
  }
  return ex;
}

// With a body of 4 bytes and a declaredLength of 10 the header says 10, and the client sees the
// connection end 6 bytes short. noLength wins over declaredLength.
std::string rawReply(const HttpReply& r) {
  std::optional<std::size_t> length;
  if (!r.noLength) length = r.declaredLength.value_or(r.body.size());
  return rawResponse(r.status, r.contentType, length, r.body, r.headers);
}

}  // namespace

struct HttpServer::Impl {
  Handler handler;
  std::unique_ptr<ssl::context> tls;
  mutable std::mutex mu;
  std::vector<HttpExchange> seen;
  std::unique_ptr<Listener> listener;

  // Serves one request per connection. The request is recorded before the handler runs, so a
  // client that has its reply finds it in requests(). The handler is called outside mu and may run
  // on several connection threads at once.
  template <class Stream>
  void serve(Stream& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    HttpExchange ex = exchangeOf(req);
    {
      std::lock_guard lk(mu);
      seen.push_back(ex);
    }
    HttpReply r = handler(ex);
    if (r.hang) return listener->waitStop();
    std::string raw = rawReply(r);
    if (r.midway) {
      // The head plus half the body, rounded down: with a head of 100 bytes and a body of 11, 105
      // bytes go first and 6 after midway.
      std::size_t half = raw.size() - r.body.size() + r.body.size() / 2;
      asio::write(s, asio::buffer(raw.data(), half), ec);
      if (ec) return;
      r.midway();
      raw.erase(0, half);
    }
    asio::write(s, asio::buffer(raw), ec);
    // Pieces go out raw, without chunk framing, so the reply needs noLength or a declaredLength
    // that covers them. A stop shows up as a write error, but only after more() returns.
    while (!ec && r.more) {
      std::string piece = r.more();
      if (piece.empty()) break;
      asio::write(s, asio::buffer(piece), ec);
    }
  }

  void onConn(tcp::socket sock) {
    if (!tls) return serve(sock);
    ssl::stream<tcp::socket> s(std::move(sock), *tls);
    beast::error_code ec;
    s.handshake(ssl::stream_base::server, ec);
    if (!ec) serve(s);
  }
};

HttpServer::HttpServer(Handler h, const TlsFiles* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  impl_->tls = serverTLS(tls);
  // Set last, since connections use the other members from here on; clients learn the port from
  // url(), after the constructor is done.
  impl_->listener = std::make_unique<Listener>([this](tcp::socket s) { impl_->onConn(std::move(s)); });
}
// Stops explicitly while all of Impl still exists, because connection threads use its handler, its
// records and the listener pointer.
HttpServer::~HttpServer() { impl_->listener->stop(); }

std::string HttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->listener->port());
}

std::vector<HttpExchange> HttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

namespace {

template <class WS>
class Peer final : public WsPeer {
 public:
  Peer(WS& ws, Listener& l) : ws_(ws), listener_(l) {
    // Beast calls this from inside ws_.read(), so control frames reach events only while the
    // session is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) events.push_back("<ping>");
      if (kind == websocket::frame_type::pong) events.push_back("<pong>");
    });
  }
  Result<std::string> read() override {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) {
      // If the connection dropped without a close frame, the code is 0 and the reason empty.
      closeCode = ws_.reason().code;
      closeReason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      return fail(Error(ec.message()));
    }
    std::string text = beast::buffers_to_string(b.data());
    events.push_back(text);
    return text;
  }
  bool write(const std::string& text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  bool ping() override {
    beast::error_code ec;
    ws_.ping({}, ec);
    return !ec;
  }
  void hold() override { listener_.waitStop(); }

 private:
  WS& ws_;
  Listener& listener_;
};

}  // namespace

struct WsServer::Impl {
  Session fn;
  HttpServer::Handler plain;  // set before the first connection
  int reject = 0;
  std::unique_ptr<ssl::context> tls;
  mutable std::mutex mu;
  std::vector<std::string> targets, auths;
  std::unique_ptr<Listener> listener;

  // Reads the HTTP request itself, below the WebSocket layer, so that it can record the target and
  // choose an answer before any upgrade. Refused requests are recorded too, and targets and auths
  // stay in step, one entry each per request.
  template <class WS>
  void serve(WS& ws) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    std::string auth(req[http::field::authorization]);
    {
      std::lock_guard lk(mu);
      targets.emplace_back(req.target());
      auths.push_back(auth);
    }
    // A reject status of 401 answers everything with 401, even when plain is set. Only the text of
    // plain's reply is used here: hang, midway and more have no effect.
    if (reject == 0 && !websocket::is_upgrade(req) && plain) {
      asio::write(ws.next_layer(), asio::buffer(rawReply(plain(exchangeOf(req)))), ec);
      return;
    }
    if (reject != 0 || !websocket::is_upgrade(req)) {
      std::string raw = rawResponse(reject ? reject : 400, "text/plain", 2, "no");
      asio::write(ws.next_layer(), asio::buffer(raw), ec);
      return;
    }
    // 64 MiB; a longer message makes the peer's read() fail.
    ws.read_message_max(64 << 20);
    ws.accept(req, ec);
    if (ec) return;
    // The peer lives only as long as fn runs. No close frame is sent afterwards; the listener just
    // shuts the socket down.
    Peer<WS> peer(ws, *listener);
    peer.authorization = auth;
    fn(peer);
  }

  void onConn(tcp::socket sock) {
    if (!tls) {
      websocket::stream<tcp::socket> ws(std::move(sock));
      return serve(ws);
    }
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), *tls);
    beast::error_code ec;
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (!ec) serve(ws);
  }
};

WsServer::WsServer(Session fn, int rejectStatus, const TlsFiles* tls, HttpServer::Handler plain)
    : impl_(std::make_unique<Impl>()) {
  impl_->fn = std::move(fn);
  impl_->plain = std::move(plain);
  impl_->reject = rejectStatus;
  impl_->tls = serverTLS(tls);
  impl_->listener = std::make_unique<Listener>([this](tcp::socket s) { impl_->onConn(std::move(s)); });
}
WsServer::~WsServer() { impl_->listener->stop(); }

std::string WsServer::baseURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->listener->port());
}

std::vector<std::string> WsServer::targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->targets;
}

std::vector<std::string> WsServer::authorizations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->auths;
}

struct ConnectProxy::Impl {
  int answer = 200;
  mutable std::mutex mu;
  std::vector<std::string> seen;
  std::unique_ptr<Listener> listener;

  void onConn(tcp::socket client) {
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    beast::error_code ec;
    http::read(client, buf, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    {
      std::lock_guard lk(mu);
      // Two entries per request, whatever its method: request i is at 2i and 2i+1. The version is
      // fixed text, and a missing header gives an empty value.
      seen.push_back(std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/1.1");
      seen.push_back("Proxy-Authorization: " + std::string(req[http::field::proxy_authorization]));
    }
    // With answer 200 only a method other than CONNECT is refused, with 405; any other answer goes
    // to every request.
    if (answer != 200 || req.method() != http::verb::connect) {
      std::string raw = rawResponse(answer == 200 ? 405 : answer, "text/plain", 2, "no");
      asio::write(client, asio::buffer(raw), ec);
      return;
    }
    std::string target(req.target());
    auto colon = target.rfind(':');
    tcp::socket upstream(client.get_executor());
    tcp::resolver resolver(client.get_executor());
    auto found = resolver.resolve(target.substr(0, colon), target.substr(colon + 1), ec);
    if (!ec) asio::connect(upstream, found, ec);
    if (ec) {
      std::string raw = rawResponse(502, "text/plain", 2, "no");
      asio::write(client, asio::buffer(raw), ec);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    asio::write(client, asio::buffer(ok), ec);
    // The listener knows only the client's socket. On a stop that one is shut down, relay(client,
    // upstream) returns, and shutting upFd then wakes the other thread. An end of data on either
    // side therefore closes both directions.
    Fd upFd(::dup(upstream.native_handle()));
    Fd clientFd(::dup(client.native_handle()));
    // One direction on a thread of its own; each end of a direction shuts the other side down.
    std::thread back([&] {
      relay(upstream, client);
      ::shutdown(clientFd.get(), SHUT_RDWR);
    });
    relay(client, upstream);
    ::shutdown(upFd.get(), SHUT_RDWR);
    // The thread holds references to this function's locals, so it must end before they do.
    back.join();
  }

  static void relay(tcp::socket& from, tcp::socket& to) {
    char data[16384];
    for (;;) {
      beast::error_code ec;
      std::size_t n = from.read_some(asio::buffer(data), ec);
      if (ec || n == 0) return;
      asio::write(to, asio::buffer(data, n), ec);
      if (ec) return;
    }
  }
};

ConnectProxy::ConnectProxy(int answerStatus) : impl_(std::make_unique<Impl>()) {
  impl_->answer = answerStatus;
  impl_->listener = std::make_unique<Listener>([this](tcp::socket s) { impl_->onConn(std::move(s)); });
}
ConnectProxy::~ConnectProxy() { impl_->listener->stop(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->listener->port()); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

}  // namespace ztv::testing
