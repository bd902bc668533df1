// Boost.Beast transport of the demo worker: accept loop, HTTP connections (keep-alive), device
// WebSocket sessions with a write queue, the outage mode and an orderly stop. Every handler runs
// on the one thread that calls run(), so the session tables need no lock.
#include "server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <exception>
#include <map>
#include <vector>

namespace ztv::demo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// 1 MiB.
constexpr std::size_t kLargestRequestBody = 1 << 20;
// 64 MiB; base64 turns 3 bytes into 4 characters, which leaves room for about 48 MiB of image
// data.
constexpr std::size_t kLargestDeviceMessage = 64 << 20;  // screenshots travel as base64 text
constexpr auto kIdleHttp = std::chrono::seconds(60);
constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr auto kRelistenRetry = std::chrono::milliseconds(200);

// An IPv6 host gets brackets so that its own colons stay apart from the port, as in [::1]:8787.
std::string formatEndpoint(const tcp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// Splits at the last colon, so [::1]:8787 gives host [::1] and port 8787. The host must be a
// numeric address: no name lookup takes place, and localhost is refused. Port 0 is accepted and
// lets the system choose.
Result<tcp::endpoint> parseEndpoint(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("listen address: want host:port");
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port(addr.substr(colon + 1));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail("listen address: bad host \"" + host + "\"");
  // The length and digit checks come first so that stoul cannot throw; 70000 passes them and is
  // then caught by the range.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return fail("listen address: bad port \"" + port + "\"");
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(port)));
}

// Each step runs only if the ones before it succeeded, so ec keeps the first error. On failure the
// acceptor is closed again, which lets restartListener call this repeatedly on the same object.
Done openAcceptor(tcp::acceptor& acc, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  if (acc.open(ep.protocol(), ec); !ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return fail("listen " + formatEndpoint(ep) + ": " + ec.message());
  }
  return {};
}
}  // namespace

class WsSession;
class HttpSession;

// The state shared by all connections. The tables hold weak pointers: a session is kept alive by
// its own pending handlers, and it disappears once no operation is outstanding.
struct Server::Impl : Sessions {
  Impl(Api& a, Logger l) : api(a), log(std::move(l)) {}

  // Declared before the acceptor and the timers, which are built on it and so must be destroyed
  // before it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // The address actually bound, with the real port even when 0 was asked for, so a restart after
  // an outage comes back on the same port.
  tcp::endpoint endpoint;
  Api& api;
  Logger log;
  // A multimap, because a device can reconnect before its old session has been noticed as dead.
  std::multimap<std::string, std::weak_ptr<WsSession>> ws;
  std::vector<std::weak_ptr<HttpSession>> http;
  asio::steady_timer relisten{ioc};
  asio::steady_timer stopTimer{ioc};
  // Set once by shutdown and not cleared again; handlers that are still due check it and start
  // nothing new.
  bool stopping = false;

  void accept();
  void onAccept(boost::system::error_code ec, tcp::socket sock);
  void addWs(const std::string& id, const std::shared_ptr<WsSession>& s) { ws.emplace(id, s); }
  void removeWs(const WsSession* s);
  void restartListener();
  void dropAll();
  void shutdown();

  std::size_t send(const std::string& deviceID, const std::string& text) override;
  std::size_t disconnect(const std::string& deviceID) override;
  std::size_t connected(const std::string& deviceID) const override;
  void outage(Duration d) override;

  template <typename Fn>
  std::size_t forDevice(const std::string& deviceID, Fn fn) const;
};

// One device's session: reads every message into the API, writes queued messages one at a time.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, std::string deviceID, Server::Impl* srv)
      : ws_(std::move(stream)), id_(std::move(deviceID)), srv_(srv) {}

  void accept(http::request<http::string_body> req) {
    // The WebSocket stream brings its own timeouts, set on the next line; the deadline left from
    // the HTTP read would otherwise cut the session.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kLargestDeviceMessage);
    // A message in one frame, as control planes commonly send them; cut into frames of the
    // write buffer's 4 KiB, a big state takes the agent many reads for nothing.
    ws_.auto_fragment(false);
    // The captured pointer is what keeps the session alive, as the table holds only weak ones; the
    // later reads and writes do the same.
    ws_.async_accept(req, [self = shared_from_this()](boost::system::error_code ec) { self->onAccept(ec); });
  }

  void send(std::string text) { enqueue(Out{std::move(text), false}); }
  // Queued like a message, so texts already waiting go out before the close frame.
  void closeGoingAway() { enqueue(Out{{}, true}); }
  // Cuts the connection without a close frame; the pending read then fails and leads to finish.
  void drop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  struct Out {
    std::string text;
    bool close = false;
  };

  void onAccept(boost::system::error_code ec) {
    // The session is not in the table yet, so there is nothing to remove; it goes away with this
    // handler.
    if (ec) {
      srv_->log.warn("websocket handshake failed", {{"device_id", id_}, {"err", ec.message()}});
      return;
    }
    if (srv_->stopping) {
      // The stop came while the handshake was finishing: this session was not there to be closed.
      closeGoingAway();
      return;
    }
    // Entered in the table first, then greeted, and only then read from: the greeting is already
    // queued when the device's first message is handled.
    srv_->addWs(id_, shared_from_this());
    for (auto& m : srv_->api.greet(id_)) send(std::move(m));
    read();
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(boost::system::error_code ec) {
    if (ec) {
      finish(ec);
      return;
    }
    // Binary messages are read and dropped.
    if (ws_.got_text()) srv_->api.received(id_, beast::buffers_to_string(buf_.data()));
    // The buffer keeps its contents between reads, so without this the next message would be
    // appended to the last one.
    buf_.consume(buf_.size());
    read();
  }

  // Starts a write only if none is running, as the stream allows one at a time; otherwise the
  // running write's handler picks up the new entry. After finish, entries are dropped silently.
  void enqueue(Out o) {
    if (finished_) return;
    queue_.push_back(std::move(o));
    if (!writing_) writeNext();
  }

  // Sends the front entry and calls itself from the completion handler until the queue is empty.
  // With A, B and a close queued, A and B go out in turn, then the close frame. Entries queued
  // behind a close are discarded.
  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    if (queue_.front().close) {
      ws_.async_close(websocket::close_code::going_away, [self](boost::system::error_code) {
        self->queue_.clear();
        self->writing_ = false;
      });
      return;
    }
    ws_.text(true);
    // The buffer only points at the queued string, so this handler pops the entry after the write
    // and not before it.
    ws_.async_write(asio::buffer(queue_.front().text), [self](boost::system::error_code ec, std::size_t) {
      // Only stops the writing; removing the session and reporting its end are left to the read
      // side.
      if (ec) {
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      self->queue_.pop_front();
      self->writeNext();
    });
  }

  void finish(boost::system::error_code ec) {
    if (finished_) return;
    finished_ = true;
    queue_.clear();
    // Removed before the API hears of it, so connected no longer counts this session by then.
    srv_->removeWs(this);
    const bool closedByPeer = ec == websocket::error::closed;
    std::string why = closedByPeer ? "closed" : ec.message();
    if (closedByPeer) {
      const auto& reason = ws_.reason();
      // Gives a text such as "closed (1000 bye)" from the code and reason in the close frame.
      why += " (" + std::to_string(reason.code) + " " + std::string(reason.reason.c_str()) + ")";
    }
    srv_->api.closed(id_, why);
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::string id_;
  Server::Impl* srv_;  // outlives every session: the sessions live in its io_context
  std::deque<Out> queue_;
  bool writing_ = false;
  bool finished_ = false;
};

// One HTTP connection: requests in order, keep-alive, and the hand-over of session upgrades.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& sock, bool loopback, Server::Impl* srv)
      : stream_(std::move(sock)), loopback_(loopback), srv_(srv) {}

  void start() { read(); }
  void drop() {
    boost::system::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void read() {
    // A parser handles a single message, so each request gets a new one. buf_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kLargestRequestBody);
    // A deadline for the whole request and not only its first byte; a connection idle after an
    // answer ends the same way.
    stream_.expires_after(kIdleHttp);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(boost::system::error_code ec) {
    // The peer hanging up and a timeout also arrive here as errors.
    if (ec || srv_->stopping) {
      drop();
      return;
    }
    http::request<http::string_body> req = parser_->release();
    // Compared without the query string; when there is no question mark, find returns npos and the
    // whole target is taken.
    const bool sessionPath = std::string_view(req.target()).substr(0, req.target().find('?')) == "/agent/v1/connect";
    if (websocket::is_upgrade(req) && sessionPath) {
      upgrade(std::move(req));
      return;
    }
    // Only the body is moved out, so version and keep_alive can still be read from req below.
    HttpRequest r{std::string(req.method_string()), std::string(req.target()), std::move(req.body()), loopback_};
    respond(srv_->api.handle(r), req.version(), req.keep_alive());
  }

  // Status 101 admits the device. Any other status is sent as an ordinary answer, and the
  // connection is closed after it.
  void upgrade(http::request<http::string_body> req) {
    Admission a = srv_->api.admit(req[http::field::authorization]);
    if (a.status != 101) {
      respond(errorAnswer(a.status, a.status == 401 ? "unauthorized" : "connection refused on purpose"),
              req.version(), false);
      return;
    }
    // The socket moves to the new session, whose pending handshake keeps it alive; this object
    // ends with the current handler.
    std::make_shared<WsSession>(std::move(stream_), a.deviceID, srv_)->accept(std::move(req));
  }

  void respond(HttpResponse r, unsigned version, bool keepAlive) {
    // Shared with the completion handler, because the response must exist until the write is done.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    res->set(http::field::server, "ztv-demo-worker");
    res->set(http::field::content_type, r.contentType);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(keepAlive);
    res->body() = std::move(r.body);
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, after = std::move(r.after)](boost::system::error_code ec,
                                                                                   std::size_t) {
                        // Runs whether or not the write succeeded, and only once it is over, so
                        // its effects cannot get ahead of the answer.
                        if (after) after();
                        if (ec || !res->keep_alive()) {
                          boost::system::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool loopback_;
  Server::Impl* srv_;  // outlives every session: the sessions live in its io_context
};

// Keeps one accept pending at a time; onAccept starts the next.
void Server::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    onAccept(ec, std::move(sock));
  });
}

void Server::Impl::onAccept(boost::system::error_code ec, tcp::socket sock) {
  // Closing the acceptor completes the pending accept, which must not be renewed here:
  // restartListener starts a new one itself.
  if (!acceptor.is_open() || stopping) return;
  if (!ec) {
    boost::system::error_code peerErr;
    const auto peer = sock.remote_endpoint(peerErr);
    // A peer whose address cannot be read is treated as remote.
    const bool loopback = !peerErr && peer.address().is_loopback();
    auto s = std::make_shared<HttpSession>(std::move(sock), loopback, this);
    // HTTP sessions do not remove themselves, so dead entries are swept out on each new
    // connection.
    std::erase_if(http, [](const auto& w) { return w.expired(); });
    http.push_back(s);
    s->start();
  }
  // Also reached after a failed accept, so one error does not end the loop.
  accept();
}

// Goes by pointer and not by id, since other sessions of the same device must stay. During a stop,
// the last removal cancels the grace timer so that run can return early.
void Server::Impl::removeWs(const WsSession* s) {
  std::erase_if(ws, [s](const auto& kv) {
    auto p = kv.second.lock();
    return !p || p.get() == s;
  });
  if (stopping && ws.empty()) stopTimer.cancel();
}

// Calls fn on each live session of the device and returns how many there were. fn must not change
// the table, which is being walked at that moment.
template <typename Fn>
std::size_t Server::Impl::forDevice(const std::string& deviceID, Fn fn) const {
  std::size_t n = 0;
  auto [from, to] = ws.equal_range(deviceID);
  for (auto it = from; it != to; ++it) {
    if (auto s = it->second.lock()) {
      fn(*s);
      ++n;
    }
  }
  return n;
}

// The count says how many sessions had the text queued, not how many devices received it.
std::size_t Server::Impl::send(const std::string& deviceID, const std::string& text) {
  return forDevice(deviceID, [&](WsSession& s) { s.send(text); });
}

std::size_t Server::Impl::disconnect(const std::string& deviceID) {
  return forDevice(deviceID, [](WsSession& s) { s.closeGoingAway(); });
}

std::size_t Server::Impl::connected(const std::string& deviceID) const {
  return forDevice(deviceID, [](WsSession&) {});
}

// The ws table is left alone: each cut session fails its read and removes itself through finish,
// which also tells the API. HTTP sessions have no such step, so their list is cleared here.
void Server::Impl::dropAll() {
  for (auto& [id, w] : ws) {
    if (auto s = w.lock()) s->drop();
  }
  for (auto& w : http) {
    if (auto s = w.lock()) s->drop();
  }
  http.clear();
}

void Server::Impl::outage(Duration d) {
  if (stopping) return;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  dropAll();
  log.warn("listener stopped", {{"for", d}});
  // Setting a new expiry cancels a wait still pending, so a second outage replaces the first one's
  // remaining time.
  relisten.expires_after(d);
  relisten.async_wait([this](boost::system::error_code ec) {
    if (!ec) restartListener();
  });
}

void Server::Impl::restartListener() {
  if (stopping) return;
  if (auto st = openAcceptor(acceptor, endpoint); !st) {
    // The port may still be held for a moment; keep trying until it is ours again.
    log.error("listener restart", {{"err", st.error()}});
    relisten.expires_after(kRelistenRetry);
    relisten.async_wait([this](boost::system::error_code ec) {
      if (!ec) restartListener();
    });
    return;
  }
  log.info("listener restarted", {{"addr", formatEndpoint(endpoint)}});
  accept();
}

// Stops in two speeds: HTTP connections are cut at once, while device sessions get a close frame
// and up to kStopGrace to finish. The flag is set first, so that handlers already due start
// nothing new.
void Server::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // Otherwise an outage in progress would keep run waiting for its restart.
  relisten.cancel();
  for (auto& w : http) {
    if (auto s = w.lock()) s->drop();
  }
  http.clear();
  // Strong pointers are gathered first, so closing does not happen while the table is being
  // walked.
  std::vector<std::shared_ptr<WsSession>> live;
  for (auto& [id, w] : ws) {
    if (auto s = w.lock()) live.push_back(s);
  }
  for (auto& s : live) s->closeGoingAway();
  // Peers get a moment to answer the close; whatever is still open then is cut.
  stopTimer.expires_after(kStopGrace);
  stopTimer.async_wait([this](boost::system::error_code ec) {
    // Reached only when the second has passed with a session still open; a cancelled timer arrives
    // with an error, and run then returns once no work is left.
    if (!ec) ioc.stop();
  });
  // Without device sessions no removeWs call would come to cancel the timer.
  if (ws.empty()) stopTimer.cancel();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // The API must outlive the server, and after this it no longer holds a pointer to the object
  // about to be destroyed.
  impl_->api.attach(nullptr);
}

// Binds before it returns, so a bad or busy address is reported here and not by run. The API is
// attached only once that has worked. Accepting is merely set up: handlers wait until run is
// called.
Result<std::unique_ptr<Server>> Server::listen(std::string_view addr, Api& api, Logger log) {
  auto ep = parseEndpoint(addr);
  if (!ep) return fail(ep.error());
  auto impl = std::make_unique<Impl>(api, std::move(log));
  if (auto st = openAcceptor(impl->acceptor, *ep); !st) return fail(st.error());
  boost::system::error_code ec;
  impl->endpoint = impl->acceptor.local_endpoint(ec);
  if (ec) return fail("listen: " + ec.message());
  api.attach(impl.get());
  impl->accept();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::address() const { return formatEndpoint(impl_->endpoint); }

void Server::run(const Context& ctx) {
  Impl* impl = impl_.get();
  // The callback may come from another thread, so it only posts the shutdown to the loop's own
  // thread, where the tables may be touched without a lock.
  auto reg = ctx.onDone([impl] { asio::post(impl->ioc, [impl] { impl->shutdown(); }); });
  try {
    // Blocks until no work is left or the grace timer stops it. An exception thrown by a handler
    // ends the loop too, and is logged below.
    impl->ioc.run();
  } catch (const std::exception& e) {
    impl->log.error("serve", {{"err", e.what()}});
  }
}

}  // namespace ztv::demo
