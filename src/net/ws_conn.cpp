// WebSocket connections on Boost.Beast. Each connection owns an io_context run by one thread;
// public calls post their operation to it and wait with the caller's context. When a context
// ends first the call returns at once and the operation is cut short by closing the socket.
//
// Reading never waits for a caller: from the handshake on, the network thread keeps one read
// pending and queues what arrives, because Beast answers pings and takes in pongs and close
// frames only inside a read. A session whose agent spends seconds applying a desired state
// would otherwise miss its own pongs and drop a healthy connection. The queue is bounded (a
// few messages, a few MiB): when it is full the network thread stops reading, so a peer that
// floods a busy agent meets TCP back-pressure instead of unbounded memory, and nothing is ever
// dropped. Pongs then wait too; readers are expected to take messages promptly (the session
// hands commands to tasks and blocks only for desired states, which come one at a time).
#include "net/ws_conn.hpp"

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/one_shot.hpp"
#include "base/tasks.hpp"
#include "net/http.hpp"
#include "net/proxy.hpp"

namespace ztv::net {

const Error ErrConnClosed("websocket: connection closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Read-ahead bounds: reading pauses while this many messages or bytes wait for read().
constexpr std::size_t kReadAheadMessages = 8;
constexpr std::size_t kReadAheadBytes = 4 << 20;
// The read buffer keeps its room for the next message up to this size. The room a big message
// took is given back at once: it would otherwise stay with the session (while the message is
// read, a third copy of it), and big messages are rare.
constexpr std::size_t kKeptReadRoom = 64 << 10;
// How long a stopped connection waits for its network loop to run out of work.
constexpr auto kStopGrace = std::chrono::seconds(1);

// The meeting point of one blocking call and its completion handler on the network thread: the
// operation's error, or none.
using Waiter = OneShot<Error>;

struct Target {
  bool tls = false;
  std::string host;        // for resolving and certificate checks (IPv6 without brackets)
  std::string port;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string path;        // path and query
};

Result<Target> parseTarget(const std::string& url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return fail(Error("websocket dial: bad url: " + r.error().message()));
  Target t;
  auto scheme = r->scheme_id();
  if (scheme == boost::urls::scheme::wss) t.tls = true;
  else if (scheme != boost::urls::scheme::ws) return fail(Error("websocket dial: unsupported url scheme"));
  t.host = r->host_address();
  if (t.host.empty()) return fail(Error("websocket dial: url without host"));
  t.port = r->has_port() ? std::string(r->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(r->encoded_host_and_port());
  t.path = std::string(r->encoded_target());
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

bool isIPAddress(const std::string& host) {
  beast::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// host:port as a CONNECT request names it (IPv6 in brackets).
std::string authority(const Target& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + t.port;
}

struct DialState {
  Target target;
  std::optional<Proxy> proxy;
  std::string authorization;
  std::size_t readLimit = 0;
  websocket::response_type response;
  int status = 0;
  http::request<http::empty_body> connectRequest;  // the tunnel through a proxy
  beast::flat_buffer connectBuffer;
  http::response_parser<http::empty_body> connectAnswer;
};

}  // namespace

// The network thread, the read-ahead queue and the stream-independent half of a connection.
struct WsConn::Impl {
  Impl() : work_(asio::make_work_guard(ioc_)) {}
  // Conn stops the thread before its stream goes; this only guards against ever destroying a
  // joinable thread, which would end the process.
  virtual ~Impl() {
    if (network_.running() > 0) {
      ioc_.stop();
      network_.join();
    }
  }

  // Starts the network thread. Called last, once everything that can throw has been built.
  Done start() {
    auto started = network_.spawn([this] {
      try {
        ioc_.run();
      } catch (...) {
        // Handlers do not throw; should one, the connection simply stops working.
      }
      {
        std::lock_guard lk(mu_);
        ranOut_ = true;
      }
      loopEnded_.notify_all();
    });
    if (!started) return fail(Error::wrap("websocket: network thread", started.error()));
    return {};
  }

  // Runs fn on the network thread; false once the connection has been shut down.
  bool post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    asio::post(ioc_, std::move(fn));
    return true;
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      if (!stopped_) {
        stopped_ = true;
        asio::post(ioc_, [this] { abort(); });
        work_.reset();
      }
    }
    readable_.notify_all();
    std::lock_guard jl(joinMu_);
    if (network_.running() == 0) {
      network_.join();
      return;
    }
    // Aborting completes every socket operation, and the loop then runs out of work. But the read
    // kept pending can stay parked inside Beast after a close handshake and the abort (seen in
    // a few percent of DevTools reconnects under test), and the join would wait for ever; after a
    // grace the loop is stopped outright, and what it still held goes with the connection.
    bool ranOut;
    {
      std::unique_lock lk(mu_);
      ranOut = loopEnded_.wait_for(lk, kStopGrace, [this] { return ranOut_; });
    }
    if (!ranOut) ioc_.stop();
    network_.join();
  }

  // The next queued message, or the error that ended reading once the queue is empty.
  Result<std::string> take(const Context& ctx) {
    std::string message;
    bool wasFull = false;
    {
      auto wake = ctx.onDone([this] {
        std::lock_guard lk(mu_);
        readable_.notify_all();
      });
      std::unique_lock lk(mu_);
      readable_.wait(lk, [&] { return stopped_ || !inbox_.empty() || readEnd_ || ctx.done(); });
      if (stopped_) return fail(ErrConnClosed);
      if (inbox_.empty()) return fail(readEnd_ ? readEnd_ : Error::wrap("websocket read", ctx.err()));
      wasFull = !roomLocked();
      message = std::move(inbox_.front());
      inbox_.pop_front();
      inboxBytes_ -= message.size();
    }
    if (wasFull) post([this] { pumpReads(); });
    return message;
  }

  // Network thread: closes the socket so that every pending operation ends.
  virtual void abort() = 0;
  virtual void startDial(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d) = 0;
  virtual void startWrite(std::shared_ptr<Waiter> w, std::shared_ptr<std::string> text) = 0;
  virtual void startPing(std::shared_ptr<Waiter> w) = 0;
  virtual void startClose(std::shared_ptr<Waiter> w, std::uint16_t code, std::string reason) = 0;
  // Network thread: starts the next read when none is pending and the queue has room.
  virtual void pumpReads() = 0;

 protected:
  // Network thread: the queue's producer side.
  void deliver(std::string message) {
    {
      std::lock_guard lk(mu_);
      inboxBytes_ += message.size();
      inbox_.push_back(std::move(message));
    }
    readable_.notify_all();
  }
  void endReads(Error err) {
    {
      std::lock_guard lk(mu_);
      if (!readEnd_) readEnd_ = std::move(err);
    }
    readable_.notify_all();
  }
  bool hasRoom() {
    std::lock_guard lk(mu_);
    return roomLocked();
  }

  asio::io_context ioc_;

 private:
  bool roomLocked() const { return inbox_.size() < kReadAheadMessages && inboxBytes_ < kReadAheadBytes; }

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mu_;  // guards stopped_ and the queue
  std::condition_variable readable_;
  bool stopped_ = false;
  std::deque<std::string> inbox_;
  std::size_t inboxBytes_ = 0;
  Error readEnd_;
  std::mutex joinMu_;
  std::condition_variable loopEnded_;
  bool ranOut_ = false;  // under mu_
  Tasks network_{1};     // last: joined before the loop and the queue go
};

namespace {

template <class Stream>
class Conn final : public WsConn::Impl {
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  explicit Conn(std::unique_ptr<ssl::context> tls) : tls_(std::move(tls)), resolver_(ioc_), ws_(makeStream()) {}
  ~Conn() override { stop(); }

  void abort() override {
    aborted_ = true;
    beast::error_code ec;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (pingWaiter_) {
      pingWaiter_->deliver(Error("websocket ping: connection dropped"));
      pingWaiter_.reset();
    }
  }

  void startDial(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d) override {
    const std::string& host = d->proxy ? d->proxy->host : d->target.host;
    const std::string& port = d->proxy ? d->proxy->port : d->target.port;
    resolver_.async_resolve(host, port, [this, w, d, host](beast::error_code ec, tcp::resolver::results_type found) {
      if (ec) return w->deliver(Error("websocket dial: resolve " + host + ": " + ec.message()));
      connect(w, d, found);
    });
  }

  void pumpReads() override {
    if (reading_ || readsEnded_ || !upgraded_ || !hasRoom()) return;
    reading_ = true;
    ws_.async_read(readBuffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        readsEnded_ = true;
        return endReads(readError(ec));
      }
      deliver(beast::buffers_to_string(readBuffer_.data()));
      readBuffer_.consume(readBuffer_.size());
      if (readBuffer_.capacity() > kKeptReadRoom) readBuffer_.shrink_to_fit();
      pumpReads();
    });
  }

  // Beast allows one write at a time; callers on several threads are served in turn.
  void startWrite(std::shared_ptr<Waiter> w, std::shared_ptr<std::string> text) override {
    writes_.emplace_back(std::move(w), std::move(text));
    if (!writing_) writeNext();
  }

  void startPing(std::shared_ptr<Waiter> w) override {
    if (pingWaiter_) pingWaiter_->deliver(Error("websocket ping: superseded"));
    pingWaiter_ = w;
    // One ping frame at a time: the pong of the one still being written answers this call too.
    if (pingWriting_) return;
    std::string seq = std::to_string(++pingSeq_);
    websocket::ping_data payload;
    payload.assign(seq.data(), seq.size());
    pingPayload_ = seq;
    pingWriting_ = true;
    ws_.async_ping(payload, [this](beast::error_code ec) {
      pingWriting_ = false;
      if (ec && pingWaiter_) {
        pingWaiter_->deliver(Error("websocket ping: " + ec.message()));
        pingWaiter_.reset();
      }
    });
  }

  void startClose(std::shared_ptr<Waiter> w, std::uint16_t code, std::string reason) override {
    if (closing_) return w->deliver(Error("websocket close: already closing"));
    closing_ = true;
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [w](beast::error_code ec) {
      w->deliver(ec ? Error("websocket close: " + ec.message()) : Error());
    });
  }

 private:
  using WS = websocket::stream<Stream>;
  using PendingWrite = std::pair<std::shared_ptr<Waiter>, std::shared_ptr<std::string>>;

  WS makeStream() {
    if constexpr (kTLS) return WS(ioc_, *tls_);
    else return WS(ioc_);
  }

  void writeNext() {
    if (writes_.empty()) return;
    auto [w, text] = std::move(writes_.front());
    writes_.pop_front();
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*text), [this, w, text](beast::error_code ec, std::size_t) {
      writing_ = false;
      w->deliver(ec ? Error("websocket write: " + ec.message()) : Error());
      writeNext();
    });
  }

  void connect(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d, const tcp::resolver::results_type& found) {
    // Connecting opens a fresh socket, so a dial abandoned meanwhile must stop here.
    if (aborted_) return w->deliver(ErrConnClosed);
    beast::get_lowest_layer(ws_).async_connect(found, [this, w, d](beast::error_code ec, const tcp::endpoint& ep) {
      if (!ec && aborted_) ec = asio::error::operation_aborted;
      if (ec) {
        std::string peer = d->proxy ? "proxy " + d->proxy->host + ":" + d->proxy->port : d->target.hostHeader;
        return w->deliver(Error("websocket dial: connect " + peer + ": " + ec.message()));
      }
      (void)ep;
      if (d->proxy) return tunnel(w, d);
      secure(w, d);
    });
  }

  // Asks the proxy for a tunnel to the target (HTTP CONNECT); the rest of the dial runs inside it.
  void tunnel(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d) {
    auto& req = d->connectRequest;
    req.method(http::verb::connect);
    req.target(authority(d->target));
    req.version(11);
    req.set(http::field::host, authority(d->target));
    if (!d->proxy->authorization.empty()) req.set(http::field::proxy_authorization, d->proxy->authorization);
    auto& socket = beast::get_lowest_layer(ws_);
    http::async_write(socket, req, [this, w, d, &socket](beast::error_code ec, std::size_t) {
      if (ec) return w->deliver(Error("websocket dial: proxy: " + ec.message()));
      d->connectAnswer.skip(true);  // an answer to CONNECT has no body
      http::async_read(socket, d->connectBuffer, d->connectAnswer, [this, w, d](beast::error_code ec, std::size_t) {
        if (ec) return w->deliver(Error("websocket dial: proxy: " + ec.message()));
        unsigned status = d->connectAnswer.get().result_int();
        if (status / 100 != 2) return w->deliver(Error("websocket dial: proxy answered HTTP " + std::to_string(status)));
        // The client speaks first in both TLS and WebSocket: early bytes would be lost here.
        if (d->connectBuffer.size() != 0) return w->deliver(Error("websocket dial: proxy: data before the tunnel opened"));
        secure(w, d);
      });
    });
  }

  void secure(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d) {
    if constexpr (kTLS) {
      const std::string& host = d->target.host;
      if (!isIPAddress(host)) SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this, w, d](beast::error_code ec) {
        if (ec) return w->deliver(Error("websocket dial: tls handshake: " + ec.message()));
        upgrade(w, d);
      });
    } else {
      upgrade(w, d);
    }
  }

  void upgrade(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d) {
    ws_.set_option(websocket::stream_base::decorator([auth = d->authorization](websocket::request_type& req) {
      if (!auth.empty()) req.set(http::field::authorization, auth);
    }));
    ws_.read_message_max(d->readLimit);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong || !pingWaiter_ || payload != pingPayload_) return;
      pingWaiter_->deliver({});
      pingWaiter_.reset();
    });
    ws_.async_handshake(d->response, d->target.hostHeader, d->target.path, [this, w, d](beast::error_code ec) {
      if (!ec) {
        upgraded_ = true;
        pumpReads();
        return w->deliver({});
      }
      int status = static_cast<int>(d->response.result_int());
      if (ec == websocket::error::upgrade_declined && status != 0) {
        d->status = status;
        return w->deliver(Error("websocket dial: handshake answered HTTP " + std::to_string(status)));
      }
      w->deliver(Error("websocket dial: handshake: " + ec.message()));
    });
  }

  Error readError(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      std::string text = "websocket read: closed by the peer (status " + std::to_string(r.code);
      if (!r.reason.empty()) text += ", \"" + std::string(r.reason.data(), r.reason.size()) + "\"";
      return Error(text + ")");
    }
    return Error("websocket read: " + ec.message());
  }

  std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
  tcp::resolver resolver_;
  WS ws_;
  // Everything below belongs to the network thread.
  bool aborted_ = false;
  bool upgraded_ = false;
  bool reading_ = false, readsEnded_ = false;
  beast::flat_buffer readBuffer_;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  bool closing_ = false;
  std::shared_ptr<Waiter> pingWaiter_;
  std::string pingPayload_;
  bool pingWriting_ = false;
  std::uint64_t pingSeq_ = 0;
};

Result<std::unique_ptr<ssl::context>> makeTLSContext(const std::string& caFile) {
  try {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return fail(Error("tls: system trust store: " + ec.message()));
    if (!caFile.empty()) {
      tls->load_verify_file(caFile, ec);
      if (ec) return fail(Error("tls: ca file " + caFile + ": " + ec.message()));
    }
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail(Error("tls: " + ec.message()));
    return tls;
  } catch (const std::exception& e) {
    return fail(Error(std::string("tls: ") + e.what()));
  }
}

// Builds a connection (sockets, reactor and TLS state may fail for want of descriptors or
// memory) and only then starts its thread.
Result<std::unique_ptr<WsConn::Impl>> makeImpl(bool tls, const std::string& caFile) {
  std::unique_ptr<WsConn::Impl> impl;
  try {
    if (!tls) {
      impl.reset(new Conn<beast::tcp_stream>(nullptr));
    } else {
      auto ctx = makeTLSContext(caFile);
      if (!ctx) return fail(ctx.error());
      impl.reset(new Conn<beast::ssl_stream<beast::tcp_stream>>(std::move(*ctx)));
    }
  } catch (const std::exception& e) {
    return fail(Error(std::string("websocket dial: ") + e.what()));
  }
  if (auto st = impl->start(); !st) return fail(st.error());
  return impl;
}

// The tasks that stop abandoned dials: one process-wide group, whose end at exit waits a little
// for them.
Tasks& retirees() {
  static Tasks tasks(0, std::chrono::seconds(2));
  return tasks;
}

// Stops an abandoned dial off the caller's thread: a name lookup cannot be interrupted, and the
// caller whose context ended must not wait for it.
void retire(std::unique_ptr<WsConn::Impl> impl) {
  std::shared_ptr<WsConn::Impl> owned(std::move(impl));
  if (!retirees().spawn([owned]() mutable { owned.reset(); })) owned.reset();
}

}  // namespace

Result<std::shared_ptr<WsConn>> WsConn::open(const Context& ctx, const Dial& d, int& handshakeStatus) {
  handshakeStatus = 0;
  // A line break in a header value would add headers of the peer's choosing to the request.
  if (hasControlCharacters(d.authorization)) return fail(Error("websocket dial: header value holds control characters"));
  auto target = parseTarget(d.url);
  if (!target) return fail(target.error());
  auto ds = std::make_shared<DialState>();
  if (d.proxyFromEnvironment) {
    auto proxy = proxyFor(target->tls, target->host);
    if (!proxy) return fail(Error::wrap("websocket dial", proxy.error()));
    ds->proxy = std::move(*proxy);
  }
  auto impl = makeImpl(target->tls, d.caFile);
  if (!impl) return fail(impl.error());
  auto w = std::make_shared<Waiter>();
  ds->target = *target;
  ds->authorization = d.authorization;
  ds->readLimit = d.readLimit;
  Impl* raw = impl->get();
  raw->post([raw, w, ds] { raw->startDial(w, ds); });
  if (!w->wait(ctx)) {
    retire(std::move(*impl));
    return fail(Error::wrap("websocket dial", ctx.err()));
  }
  if (Error err = w->value()) {
    handshakeStatus = ds->status;
    return fail(err);
  }
  return std::make_shared<WsConn>(std::move(*impl));
}

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;

Result<std::string> WsConn::read(const Context& ctx) { return impl_->take(ctx); }

Done WsConn::write(const Context& ctx, std::string text) {
  auto w = std::make_shared<Waiter>();
  auto data = std::make_shared<std::string>(std::move(text));
  Impl* impl = impl_.get();
  if (!impl->post([impl, w, data] { impl->startWrite(w, data); })) return fail(ErrConnClosed);
  if (!w->wait(ctx)) {
    // A frame may be half written: the connection cannot carry another message.
    drop();
    return fail(Error::wrap("websocket write", ctx.err()));
  }
  if (Error err = w->value()) return fail(err);
  return {};
}

Done WsConn::ping(const Context& ctx) {
  auto w = std::make_shared<Waiter>();
  Impl* impl = impl_.get();
  if (!impl->post([impl, w] { impl->startPing(w); })) return fail(ErrConnClosed);
  if (!w->wait(ctx)) return fail(Error::wrap("websocket ping", ctx.err()));
  if (Error err = w->value()) return fail(err);
  return {};
}

Done WsConn::close(const Context& ctx, std::uint16_t code, std::string reason) {
  auto w = std::make_shared<Waiter>();
  Impl* impl = impl_.get();
  if (!impl->post([impl, w, code, reason] { impl->startClose(w, code, reason); })) return fail(ErrConnClosed);
  if (!w->wait(ctx)) {
    drop();
    return fail(Error::wrap("websocket close", ctx.err()));
  }
  if (Error err = w->value()) return fail(err);
  return {};
}

void WsConn::drop() {
  Impl* impl = impl_.get();
  impl->post([impl] { impl->abort(); });
}

void WsConn::shutdown() { impl_->stop(); }

}  // namespace ztv::net
