// WebSocket connections on Boost.Beast. Each connection owns an io_context run by one thread;
// public calls post their operation to it and wait with the caller's context. When a context
// ends first the call returns at once and the operation is cut short by closing the socket.
#include "cloud/ws_conn.hpp"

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
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

namespace ztv::cloud {

// Turns Beast's asynchronous WebSocket stream into blocking calls. WsConn::open builds a plain or
// TLS Conn and dials through a chain of resolve, connect, optional TLS handshake and upgrade;
// read, write, ping and close then each pair a Waiter with a handler posted through Impl::post.
// The Waiter is shared, so an abandoned operation can still report after its caller has gone.
// Stream, resolver and ping state are touched on the network thread alone and need no lock, while
// mu_ guards the stop flag. Teardown goes through stop, which posts abort behind all accepted
// operations and joins the thread.
const Error ErrConnClosed("websocket: connection closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The meeting point of one blocking call and its completion handler on the network thread.
class Waiter {
 public:
  // The first result wins and later ones are dropped. Pings rely on this: a pong, a send error, a
  // newer ping and an abort may all try to finish the same Waiter.
  void finish(Error err, std::string data = {}) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      err_ = std::move(err);
      data_ = std::move(data);
    }
    cv_.notify_all();
  }
  // True when the operation finished; false when ctx ended first.
  bool wait(const Context& ctx) {
    // The callback takes the mutex before notifying; otherwise the wake-up could fall between the
    // predicate check and the sleep and be lost. The registration is made before lk is taken and,
    // being declared first, is released after lk has been unlocked.
    auto wake = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || ctx.done(); });
    // A result that arrived together with the end of the context still counts as finished.
    return done_;
  }
  Error err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  std::string takeData() {
    std::lock_guard lk(mu_);
    return std::move(data_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::string data_;
};

struct Target {
  bool tls = false;
  std::string host;        // for resolving and certificate checks (IPv6 without brackets)
  std::string port;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string path;        // path and query
};

// Accepts ws and wss and fills in what the URL leaves out: port 80 or 443, and a leading slash in
// the request target. A target of "?x=1" becomes "/?x=1", and an empty one becomes "/".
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

// Shared by the caller and the dial handlers, because the latter may still use it after open has
// returned. The network thread writes status before it finishes the Waiter, so open may read it
// once wait has returned true.
struct DialState {
  Target target;
  std::string authorization;
  std::size_t readLimit = 0;
  websocket::response_type response;
  int status = 0;
};

bool isIPAddress(const std::string& host) {
  beast::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// The network thread and the stream-independent half of a connection.
struct WsConn::Impl {
  // The work guard keeps run() from returning while no operation is pending. thread_ is started in
  // the body, after ioc_ and work_ exist.
  Impl() : work_(asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] {
      try {
        ioc_.run();
      } catch (...) {
        // Handlers do not throw; should one, the connection simply stops working.
      }
    });
  }
  virtual ~Impl() = default;  // the derived class stops the thread before its stream goes

  // Runs fn on the network thread; false once the connection has been shut down.
  bool post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    // Posting under the same lock as the check means that no operation can be queued behind the
    // abort that stop posts.
    asio::post(ioc_, std::move(fn));
    return true;
  }

  // Repeatable, but not from the network thread, which cannot join itself. Once the guard is
  // released, run() returns as soon as the aborted operations have delivered their handlers.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (!stopped_) {
        stopped_ = true;
        asio::post(ioc_, [this] { abort(); });
        work_.reset();
      }
    }
    // A separate mutex lets concurrent callers all wait for the thread to end, while mu_ stays
    // free so that post can refuse at once.
    std::lock_guard jl(joinMu_);
    if (thread_.joinable()) thread_.join();
  }

  // Network thread: closes the socket so that every pending operation ends.
  virtual void abort() = 0;
  virtual void startDial(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d) = 0;
  virtual void startRead(std::shared_ptr<Waiter> w) = 0;
  virtual void startWrite(std::shared_ptr<Waiter> w, std::shared_ptr<std::string> text) = 0;
  virtual void startPing(std::shared_ptr<Waiter> w) = 0;
  virtual void startClose(std::shared_ptr<Waiter> w, std::uint16_t code, std::string reason) = 0;

 protected:
  asio::io_context ioc_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mu_;
  bool stopped_ = false;
  std::mutex joinMu_;
  std::thread thread_;
};

namespace {

template <class Stream>
class Conn final : public WsConn::Impl {
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  // makeStream reads tls_ and the base's ioc_, so tls_ has to stay declared before ws_.
  explicit Conn(std::unique_ptr<ssl::context> tls) : tls_(std::move(tls)), resolver_(ioc_), ws_(makeStream()) {}
  // Stopping has to happen here: abort is virtual and uses ws_, which is already gone when the
  // base destructor runs.
  ~Conn() override { stop(); }

  // Can run twice, first through drop and later through stop; closing a closed socket just sets
  // ec, which is ignored.
  void abort() override {
    aborted_ = true;
    beast::error_code ec;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ec);
    // A ping whose frame has been sent has no pending operation that closing the socket would end,
    // so its Waiter is finished by hand.
    if (pingWaiter_) {
      pingWaiter_->finish(Error("websocket ping: connection dropped"));
      pingWaiter_.reset();
    }
  }

  void startDial(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d) override {
    resolver_.async_resolve(d->target.host, d->target.port,
                            [this, w, d](beast::error_code ec, tcp::resolver::results_type found) {
                              if (ec) return w->finish(Error("websocket dial: resolve " + d->target.host + ": " + ec.message()));
                              connect(w, d, found);
                            });
  }

  // The handler holds buf, which must outlive the asynchronous read. Beast allows one pending read
  // per stream, so reads must not overlap. A pending read is also what processes incoming pongs.
  void startRead(std::shared_ptr<Waiter> w) override {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buf, [this, w, buf](beast::error_code ec, std::size_t) {
      if (ec) return w->finish(readError(ec));
      w->finish({}, beast::buffers_to_string(buf->data()));
    });
  }

  // asio::buffer merely points at the text, so the handler keeps the string alive until the write
  // has ended.
  void startWrite(std::shared_ptr<Waiter> w, std::shared_ptr<std::string> text) override {
    ws_.text(true);
    ws_.async_write(asio::buffer(*text), [w, text](beast::error_code ec, std::size_t) {
      w->finish(ec ? Error("websocket write: " + ec.message()) : Error());
    });
  }

  // Sends a running number as payload, "1", then "2", so that a pong can be matched to its ping.
  // One ping is tracked at a time; a newer one fails the older.
  void startPing(std::shared_ptr<Waiter> w) override {
    std::string seq = std::to_string(++pingSeq_);
    websocket::ping_data payload;
    payload.assign(seq.data(), seq.size());
    if (pingWaiter_) pingWaiter_->finish(Error("websocket ping: superseded"));
    pingWaiter_ = w;
    pingPayload_ = seq;
    // Success is not reported here: the frame has been sent, but the call ends when the control
    // callback sees the matching pong, which needs a read in progress.
    ws_.async_ping(payload, [w](beast::error_code ec) {
      if (ec) w->finish(Error("websocket ping: " + ec.message()));
    });
  }

  // Beast sends the close frame and waits for the peer's, so a silent peer can hold this up until
  // the caller's context ends.
  void startClose(std::shared_ptr<Waiter> w, std::uint16_t code, std::string reason) override {
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [w](beast::error_code ec) {
      w->finish(ec ? Error("websocket close: " + ec.message()) : Error());
    });
  }

 private:
  using WS = websocket::stream<Stream>;

  WS makeStream() {
    if constexpr (kTLS) return WS(ioc_, *tls_);
    else return WS(ioc_);
  }

  void connect(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d, const tcp::resolver::results_type& found) {
    // Connecting opens a fresh socket, so a dial abandoned meanwhile must stop here.
    if (aborted_) return w->finish(ErrConnClosed);
    beast::get_lowest_layer(ws_).async_connect(found, [this, w, d](beast::error_code ec, const tcp::endpoint&) {
      // A successful connect may already be queued when abort runs. Its socket has since been
      // closed, so it is turned into a failure instead of going on to the handshake.
      if (!ec && aborted_) ec = asio::error::operation_aborted;
      if (ec) return w->finish(Error("websocket dial: connect " + d->target.hostHeader + ": " + ec.message()));
      if constexpr (kTLS) {
        tlsHandshake(w, d);
      } else {
        upgrade(w, d);
      }
    });
  }

  void tlsHandshake(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d) {
    // The body compiles for the TLS stream alone; the plain TCP stream has no native TLS handle.
    if constexpr (kTLS) {
      const std::string& host = d->target.host;
      // The server name goes into the first handshake message, so it is set beforehand. It is
      // meant for DNS names, hence the exception for IP addresses; the certificate is checked
      // against the host in both cases.
      if (!isIPAddress(host)) SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this, w, d](beast::error_code ec) {
        if (ec) return w->finish(Error("websocket dial: tls handshake: " + ec.message()));
        upgrade(w, d);
      });
    }
  }

  // Last step of the dial. The options have to be in place before the handshake: the decorator
  // adds the Authorization header to the upgrade request, and an empty value adds none.
  void upgrade(std::shared_ptr<Waiter> w, std::shared_ptr<DialState> d) {
    ws_.set_option(websocket::stream_base::decorator([auth = d->authorization](websocket::request_type& req) {
      if (!auth.empty()) req.set(http::field::authorization, auth);
    }));
    ws_.read_message_max(d->readLimit);
    // Runs on the network thread while a read processes control frames. With ping "2" outstanding,
    // a late pong carrying "1" is ignored.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong || !pingWaiter_ || payload != pingPayload_) return;
      pingWaiter_->finish({});
      pingWaiter_.reset();
    });
    ws_.async_handshake(d->response, d->target.hostHeader, d->target.path, [w, d](beast::error_code ec) {
      if (!ec) return w->finish({});
      int status = static_cast<int>(d->response.result_int());
      // The server answered with ordinary HTTP instead of switching protocols. The status, 401 for
      // example, is kept so that open can pass it on apart from the error text.
      if (ec == websocket::error::upgrade_declined && status != 0) {
        d->status = status;
        return w->finish(Error("websocket dial: handshake answered HTTP " + std::to_string(status)));
      }
      w->finish(Error("websocket dial: handshake: " + ec.message()));
    });
  }

  // The stream's close reason has a meaning just for error::closed. Code 1001 with reason "bye"
  // gives: closed by the peer (status 1001, "bye").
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
  bool aborted_ = false;                // network thread only
  std::shared_ptr<Waiter> pingWaiter_;  // network thread only
  std::string pingPayload_;
  std::uint64_t pingSeq_ = 0;
};

Result<std::unique_ptr<ssl::context>> makeTLSContext(const std::string& caFile) {
  try {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return fail(Error("tls: system trust store: " + ec.message()));
    // The extra CA file adds to the system's trust store and does not replace it.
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

Result<std::unique_ptr<WsConn::Impl>> makeImpl(bool tls, const std::string& caFile) {
  try {
    if (!tls) return std::unique_ptr<WsConn::Impl>(new Conn<beast::tcp_stream>(nullptr));
    auto ctx = makeTLSContext(caFile);
    if (!ctx) return fail(ctx.error());
    return std::unique_ptr<WsConn::Impl>(new Conn<beast::ssl_stream<beast::tcp_stream>>(std::move(*ctx)));
  } catch (const std::exception& e) {
    return fail(Error(std::string("websocket dial: ") + e.what()));
  }
}

// Stops an abandoned dial off the caller's thread: a name lookup cannot be interrupted, and the
// caller whose context ended must not wait for it.
void retire(std::unique_ptr<WsConn::Impl> impl) {
  WsConn::Impl* raw = impl.release();
  try {
    std::thread([raw] { delete raw; }).detach();
  } catch (...) {
    // Without a new thread the deletion happens here, and the caller then waits for the network
    // thread to end.
    delete raw;
  }
}

}  // namespace

// handshakeStatus stays 0 unless the server declined the upgrade with an HTTP status; a timeout or
// a network error leaves it at 0.
Result<std::shared_ptr<WsConn>> WsConn::open(const Context& ctx, const Dial& d, int& handshakeStatus) {
  handshakeStatus = 0;
  auto target = parseTarget(d.url);
  if (!target) return fail(target.error());
  auto impl = makeImpl(target->tls, d.caFile);
  if (!impl) return fail(impl.error());
  auto w = std::make_shared<Waiter>();
  auto ds = std::make_shared<DialState>();
  ds->target = *target;
  ds->authorization = d.authorization;
  ds->readLimit = d.readLimit;
  Impl* raw = impl->get();
  raw->post([raw, w, ds] { raw->startDial(w, ds); });
  if (!w->wait(ctx)) {
    retire(std::move(*impl));
    return fail(Error::wrap("websocket dial", ctx.err()));
  }
  // After a failed dial no operation is left pending, so impl can be destroyed on this thread on
  // return.
  if (Error err = w->err()) {
    handshakeStatus = ds->status;
    return fail(err);
  }
  return std::make_shared<WsConn>(std::move(*impl));
}

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type. Destroying it stops and joins the network thread.
WsConn::~WsConn() = default;

Result<std::string> WsConn::read(const Context& ctx) {
  auto w = std::make_shared<Waiter>();
  Impl* impl = impl_.get();
  if (!impl->post([impl, w] { impl->startRead(w); })) return fail(ErrConnClosed);
  // On cancellation the read stays pending until the connection is closed or shut down.
  if (!w->wait(ctx)) return fail(Error::wrap("websocket read", ctx.err()));
  if (Error err = w->err()) return fail(err);
  return w->takeData();
}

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
  if (Error err = w->err()) return fail(err);
  return {};
}

// Unlike write and close, an expired context leaves the connection open: an unanswered ping does
// not damage the stream.
Done WsConn::ping(const Context& ctx) {
  auto w = std::make_shared<Waiter>();
  Impl* impl = impl_.get();
  if (!impl->post([impl, w] { impl->startPing(w); })) return fail(ErrConnClosed);
  if (!w->wait(ctx)) return fail(Error::wrap("websocket ping", ctx.err()));
  if (Error err = w->err()) return fail(err);
  return {};
}

Done WsConn::close(const Context& ctx, std::uint16_t code, std::string reason) {
  auto w = std::make_shared<Waiter>();
  Impl* impl = impl_.get();
  if (!impl->post([impl, w, code, reason] { impl->startClose(w, code, reason); })) return fail(ErrConnClosed);
  if (!w->wait(ctx)) {
    // The close handshake is still unfinished; closing the socket ends it.
    drop();
    return fail(Error::wrap("websocket close", ctx.err()));
  }
  if (Error err = w->err()) return fail(err);
  return {};
}

// Posted because the socket belongs to the network thread, so this returns without waiting. A
// refused post needs no handling, as stop has then queued its own abort.
void WsConn::drop() {
  Impl* impl = impl_.get();
  impl->post([impl] { impl->abort(); });
}

void WsConn::shutdown() { impl_->stop(); }

}  // namespace ztv::cloud
