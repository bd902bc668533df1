// The HTTP server on Boost.Beast: one io_context run by a small fixed pool of threads, one strand
// per connection, time-outs on every read and write, and a registry of open connections that
// graceful shutdown waits on.
#include "local/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "net/http_date.hpp"

namespace ztv::local {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;  // request line and headers
constexpr std::uint64_t kBodyLimit = 64 * 1024;  // the routes take no body at all
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr int kThreads = 2;
// Open connections at most. The kiosk needs a handful; a flood of idle connections beyond this
// is closed at once instead of filling the descriptor table the whole agent shares (the session
// to the control plane needs descriptors too).
constexpr std::size_t kMaxConnections = 256;
// Waits after a failed accept (out of descriptors and the like), doubling up to the last.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptRetryLast = std::chrono::seconds(1);

class Session;

// What shutdown needs to know about open connections. Shared with the sessions, so it outlives
// whichever of them the io_context destroys last.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::weak_ptr<Session>> sessions;
  bool stopping = false;
};

bool noBodyStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

HttpResponse errorAnswer(int status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, std::move(text) + "\n"};
}

HttpRequest toRequest(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

// A body read from a range of an open file in pieces of 64 KiB while it is written.
struct FileRangeBody {
  using value_type = std::shared_ptr<const FileBody>;
  static std::uint64_t size(const value_type& v) { return v ? v->length : 0; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      std::uint64_t left = body_ ? body_->length - sent_ : 0;
      if (left == 0) return boost::none;
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      ssize_t n = ::pread(body_->fd.get(), buffer_.data(), want, static_cast<off_t>(body_->offset + sent_));
      if (n <= 0) {
        // A file that shrank under us: the promised length cannot be kept, so the connection ends.
        ec = n == 0 ? beast::error_code(http::error::short_read) : beast::error_code(errno, beast::system_category());
        return boost::none;
      }
      sent_ += static_cast<std::uint64_t>(n);
      return std::make_pair(const_buffers_type(buffer_.data(), static_cast<std::size_t>(n)), sent_ < body_->length);
    }

   private:
    const value_type& body_;
    std::uint64_t sent_ = 0;
    std::array<char, 64 * 1024> buffer_;
  };
};

// A body of bytes kept elsewhere, in pieces, and shared by every answer that sends them.
struct SharedBytesBody {
  using value_type = std::shared_ptr<const std::vector<std::string_view>>;
  static std::uint64_t size(const value_type& v) {
    std::uint64_t n = 0;
    if (v) for (auto piece : *v) n += piece.size();
    return n;
  }

  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;
    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (sent_ || size(body_) == 0) return boost::none;
      sent_ = true;
      const_buffers_type buffers;
      for (auto piece : *body_) {
        if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
      }
      return std::make_pair(std::move(buffers), false);
    }

   private:
    const value_type& body_;
    bool sent_ = false;
  };
};

template <class Body>
void fillHeader(http::response<Body>& res, const HttpResponse& r, bool keep) {
  for (const auto& [k, v] : r.headers) {
    if (!beast::iequals(k, "Content-Length")) res.insert(k, v);
  }
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, net::formatHTTPDate(Time::now().sec));
  res.keep_alive(keep);
}

// A HEAD answer carries the headers of the GET answer, Content-Length included, without a body.
http::message_generator toBeast(HttpResponse r, unsigned version, bool head, bool keep) {
  auto status = static_cast<http::status>(r.status);
  if (r.file && !head && !noBodyStatus(r.status)) {
    http::response<FileRangeBody> res{status, version};
    fillHeader(res, r, keep);
    res.content_length(r.file->length);
    res.body() = std::move(r.file);
    return res;
  }
  if (r.shared && !head && !noBodyStatus(r.status)) {
    http::response<SharedBytesBody> res{status, version};
    fillHeader(res, r, keep);
    res.content_length(SharedBytesBody::size(r.shared));
    res.body() = std::move(r.shared);
    return res;
  }
  http::response<http::string_body> res{status, version};
  fillHeader(res, r, keep);
  if (!noBodyStatus(r.status)) {
    res.content_length(r.file ? r.file->length : r.shared ? SharedBytesBody::size(r.shared) : r.body.size());
    if (!head) res.body() = std::move(r.body);
  }
  return res;
}

HttpResponse callHandler(const HttpHandler& handler, const HttpRequest& req) {
  try {
    return handler(req);
  } catch (...) {
    return errorAnswer(500, "Internal Server Error");
  }
}

// The answer to a request that could not be read, or none when the client just went away.
std::optional<HttpResponse> readFailure(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return errorAnswer(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) return errorAnswer(413, "Request Entity Too Large");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
    return errorAnswer(400, "Bad Request");
  }
  return std::nullopt;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Registry> reg, std::shared_ptr<const HttpHandler> handler,
          Duration headerTimeout)
      : stream_(std::move(socket)), reg_(std::move(reg)), handler_(std::move(handler)), timeout_(headerTimeout) {}

  ~Session() {
    std::lock_guard lock(reg_->mu);
    reg_->sessions.erase(self_);
    reg_->cv.notify_all();
  }

  static void start(tcp::socket socket, const std::shared_ptr<Registry>& reg,
                    const std::shared_ptr<const HttpHandler>& handler, Duration headerTimeout) {
    auto s = std::make_shared<Session>(std::move(socket), reg, handler, headerTimeout);
    {
      std::lock_guard lock(reg->mu);
      s->self_ = reg->sessions.insert(reg->sessions.end(), s);
    }
    asio::dispatch(s->stream_.get_executor(), [s] { s->doRead(); });
  }

  // Shutdown: a connection waiting for its next request is closed; one inside a request
  // finishes it and closes afterwards.
  void closeIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }
  // Only once no thread runs the io_context any more.
  void closeNow() { close(); }

 private:
  bool stopping() {
    std::lock_guard lock(reg_->mu);
    return reg_->stopping;
  }

  void doRead() {
    if (stopping()) return close();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(timeout_);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (auto answer = readFailure(ec)) return respond(std::move(*answer), 11, false, false);
      return close();
    }
    busy_ = true;
    stream_.expires_never();
    const auto& req = parser_->get();
    HttpRequest request = toRequest(req);
    HttpResponse answer = hostAllowed(header(request, "Host")) ? callHandler(*handler_, request)
                                                               : errorAnswer(421, "Misdirected Request");
    // Decided after the handler: a shutdown that began meanwhile must see this connection close.
    bool keep = req.keep_alive() && !stopping();
    respond(std::move(answer), req.version(), req.method() == http::verb::head, keep);
  }

  void respond(HttpResponse r, unsigned version, bool head, bool keep) {
    busy_ = true;
    std::optional<http::message_generator> res;
    try {
      res.emplace(toBeast(std::move(r), version, head, keep));
    } catch (...) {
      res.emplace(toBeast(errorAnswer(500, "Internal Server Error"), version, head, false));
    }
    // The whole answer is bounded by the write time-out: the kiosk reads over loopback, and a
    // video element asks for ranges rather than a whole large file at once.
    stream_.expires_after(kWriteTimeout);
    beast::async_write(stream_, std::move(*res), [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
      self->onWrite(ec, keep);
    });
  }

  void onWrite(beast::error_code ec, bool keep) {
    busy_ = false;
    if (ec || !keep) return close();
    doRead();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Registry> reg_;
  std::shared_ptr<const HttpHandler> handler_;
  Duration timeout_;
  bool busy_ = false;
  std::list<std::weak_ptr<Session>>::iterator self_;
};

std::optional<unsigned short> parsePort(std::string_view s) {
  auto port = unsignedNumber(s);
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<unsigned short>(*port);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

Result<tcp::endpoint> resolve(asio::io_context& ioc, const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  auto port = parsePort(std::string_view(addr).substr(colon + 1));
  if (!port) return fail("invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return tcp::endpoint(tcp::v4(), *port);
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, *port);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(*port), ec);
  if (ec) return fail(ec.message());
  if (results.empty()) return fail("no address for host");
  return results.begin()->endpoint();
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc{kThreads};
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer retry{acceptor.get_executor()};
  Duration retryDelay = kAcceptRetryFirst;
  std::string addr;
  std::shared_ptr<Registry> reg = std::make_shared<Registry>();
  std::shared_ptr<const HttpHandler> handler;
  Duration headerTimeout{};
  Tasks threads{kThreads};
  std::mutex mu;  // guards serving and shut
  bool serving = false;
  bool shut = false;

  Done open(const tcp::endpoint& ep) {
    beast::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    addr = formatEndpoint(acceptor.local_endpoint(ec));
    if (ec) return fail(ec.message());
    return {};
  }

  void doAccept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {  // out of descriptors and the like: wait instead of spinning on the ready listener
        retry.expires_after(retryDelay);
        retryDelay = std::min<Duration>(retryDelay * 2, kAcceptRetryLast);
        retry.async_wait([this](beast::error_code e) {
          if (!e) doAccept();
        });
        return;
      }
      retryDelay = kAcceptRetryFirst;
      if (openConnections() >= kMaxConnections) {
        beast::error_code ignored;
        s.close(ignored);
      } else {
        Session::start(std::move(s), reg, handler, headerTimeout);
      }
      doAccept();
    });
  }

  std::size_t openConnections() {
    std::lock_guard lock(reg->mu);
    return reg->sessions.size();
  }

  void run() {
    for (;;) {
      try {
        ioc.run();
        // Out of work: a shutdown waiting for the last connections must look again (below).
        {
          std::lock_guard lock(reg->mu);
        }
        reg->cv.notify_all();
        return;
      } catch (...) {
        // A completion handler threw; the connection it belonged to is lost, the server goes on.
      }
    }
  }

  void closeAcceptor() {
    asio::post(acceptor.get_executor(), [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      retry.cancel();
    });
  }

  std::vector<std::shared_ptr<Session>> liveSessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(reg->mu);
    for (auto& w : reg->sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  void shutdown(Duration grace) {
    closeAcceptor();
    {
      std::lock_guard lock(reg->mu);
      reg->stopping = true;
    }
    for (auto& s : liveSessions()) s->closeIfIdle();
    {
      std::unique_lock lock(reg->mu);
      // Once the loop has run out of work no connection can finish any more (a close posted to a
      // connection's strand just then was seen to be left waiting under load): the grace would
      // be waited out for nothing.
      reg->cv.wait_for(lock, grace, [this] { return reg->sessions.empty() || ioc.stopped(); });
    }
    ioc.stop();
    threads.join();
    for (auto& s : liveSessions()) s->closeNow();
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Shutdown(Duration::zero()); }

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& addr) {
  try {
    auto impl = std::make_unique<Impl>();
    auto ep = resolve(impl->ioc, addr);
    if (!ep) return fail(Error::wrap("listen tcp " + addr, ep.error()));
    if (auto st = impl->open(*ep); !st) return fail(Error::wrap("listen tcp " + addr, st.error()));
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  } catch (const std::exception& e) {
    return fail("listen tcp " + addr + ": " + e.what());
  }
}

std::string HttpServer::Addr() const { return impl_->addr; }

void HttpServer::Serve(HttpHandler handler, Duration headerTimeout) {
  std::lock_guard lock(impl_->mu);
  if (impl_->serving || impl_->shut) return;
  impl_->serving = true;
  impl_->handler = std::make_shared<const HttpHandler>(std::move(handler));
  impl_->headerTimeout = headerTimeout;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->doAccept(); });
  for (int i = 0; i < kThreads; ++i) {
    // Fewer threads serve more slowly but still serve.
    if (auto started = impl_->threads.spawn([impl = impl_.get()] { impl->run(); }); !started) {
      Logger().error("local server: serving thread", {{"err", started.error()}});
    }
  }
}

void HttpServer::Shutdown(Duration grace) {
  std::lock_guard lock(impl_->mu);
  if (impl_->shut) return;
  impl_->shut = true;
  if (!impl_->serving) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return;
  }
  impl_->shutdown(grace);
}

}  // namespace ztv::local
