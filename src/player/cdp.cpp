// The DevTools connection. Network work happens on the WebSocket's own thread; callers block with
// their context. One reader thread per open connection matches replies to the one-slot channels of
// the waiting commands and queues events on a bounded pool of workers (see events.hpp).
#include "player/cdp.hpp"

#include <boost/url/parse.hpp>

#include "base/base64.hpp"
#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "base/one_shot.hpp"
#include "base/strings.hpp"
#include "net/http.hpp"
#include "net/ws_conn.hpp"
#include "player/limits.hpp"

namespace ztv::player {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTargetListLimit = 4u << 20;
constexpr std::uint16_t kNormalClosure = 1000;
constexpr Duration kCloseTimeout = 1s;

Done decodeTarget(const json::Node& n, Target& t) {
  return json::Fields(n)("id", t.ID)("type", t.Type)("url", t.URL)("webSocketDebuggerUrl", t.WSURL).status();
}

std::string params1(std::string_view key, auto value) {
  json::Writer w;
  w.beginObject().field(key, value).endObject();
  return w.take();
}

std::string commandMessage(std::int64_t id, const std::string& session, const std::string& method,
                           const std::string& params) {
  json::Writer w;
  w.beginObject().field("id", id).field("method", method).key("params").raw(params.empty() ? "{}" : params);
  w.fieldOmit("sessionId", session).endObject();
  return w.take();
}

// Closes a connection that is no longer wanted: the close handshake if the peer still answers,
// then the socket and the connection's thread.
void closeConn(const std::shared_ptr<net::WsConn>& c, const Context& life) {
  (void)c->close(life.withTimeout(kCloseTimeout), kNormalClosure, "");
  c->shutdown();
}

}  // namespace

Result<Target> firstPageTarget(std::string_view body) {
  auto n = json::parse(body);
  if (!n) return fail(n.error());
  if (n->kind != json::Kind::Array) return fail(json::typeError(*n, "array"));
  std::vector<Target> targets;
  for (const auto& item : n->items) {
    Target t;
    if (auto st = decodeTarget(item, t); !st) return fail(st.error());
    targets.push_back(std::move(t));
  }
  for (auto& t : targets) {
    if (t.Type == "page") return std::move(t);
  }
  return fail("no page target");
}

// The target list comes from whatever answers on the endpoint: a list that named another machine
// would have the agent connect there, and later hand it website passwords. Only the path is
// taken from the list.
Result<std::string> socketURL(std::string_view base, std::string_view wsURL) {
  auto b = boost::urls::parse_uri(base);
  if (!b || b->encoded_host().empty()) return fail("cdp: endpoint url without a host");
  auto w = boost::urls::parse_uri(wsURL);
  if (!w || w->encoded_path().empty()) return fail("cdp: page target without a usable webSocketDebuggerUrl");
  std::string scheme = b->scheme_id() == boost::urls::scheme::https ? "wss" : "ws";
  std::string url = scheme + "://" + std::string(b->encoded_host_and_port()) + std::string(w->encoded_path());
  if (w->has_query()) url += "?" + std::string(w->encoded_query());
  return url;
}

// One-slot reply channel: the reader delivers at most once and never waits for the command.
struct CDP::Reply : OneShot<Result<std::string>> {};

CDP::CDP(std::string base, Context life, Logger log, Options options)
    : base_(trimRight(base, '/')), life_(std::move(life)), log_(std::move(log)), options_(options),
      events_(options.events) {}

CDP::~CDP() { close(); }

void CDP::setHooks(EventHook onEvent, ConnectHook onConnect, UnqueuedHook onUnqueued) {
  onEvent_ = std::move(onEvent);
  onConnect_ = std::move(onConnect);
  onUnqueued_ = std::move(onUnqueued);
}

Result<Target> CDP::pageTarget(const Context& ctx) {
  net::HttpRequest req{.url = base_ + "/json/list", .timeout = options_.listTimeout, .limit = kTargetListLimit, .direct = true};
  auto r = net::httpDo(ctx, req);
  if (!r) return fail(r.error());
  return firstPageTarget(r->body);
}

Done CDP::ensure(const Context& ctx) {
  {
    std::lock_guard lk(mu);
    if (closed_) return fail("cdp closed");
    if (conn) return {};
  }
  auto target = pageTarget(ctx);
  if (!target) return fail(target.error());
  auto url = socketURL(base_, target->WSURL);
  if (!url) return fail(url.error());
  int status = 0;
  auto dialed = net::WsConn::open(ctx.withTimeout(options_.dialTimeout), {.url = *url, .readLimit = options_.readLimit},
                                  status);
  if (!dialed) return fail(dialed.error());
  Conn fresh = std::move(*dialed);
  bool spare = false;
  {
    std::lock_guard lk(mu);
    if (conn || closed_) {
      spare = true;
    } else {
      conn = fresh;
      targetID_ = target->ID;
      if (!readers_.spawn([this, fresh] { readLoop(fresh); })) {
        conn.reset();
        spare = true;
      }
    }
  }
  if (spare) {
    closeConn(fresh, life_);
    std::lock_guard lk(mu);
    if (conn) return {};
    return fail(closed_ ? "cdp closed" : "cdp: cannot start the reader");
  }
  if (onConnect_) onConnect_(ctx);
  return {};
}

void CDP::readLoop(Conn c) {
  for (;;) {
    auto message = c->read(life_);
    if (!message) {
      drop(c, message.error());
      break;
    }
    std::size_t size = message->size();
    if (size > largest_.load(std::memory_order_relaxed)) largest_.store(size, std::memory_order_relaxed);
    dispatch(*message);
  }
}

void CDP::dispatch(std::string_view message) {
  auto n = json::parse(message);
  if (!n) return;  // not JSON: skipped
  std::int64_t id = 0;
  std::string session, method;
  json::Raw params, result;
  json::Node error;
  if (!json::Fields(*n)("id", id)("sessionId", session)("method", method)("params", params)("result", result)(
           "error", error)
           .status()) {
    return;  // members of the wrong kind: skipped
  }
  if (id != 0) {
    std::shared_ptr<Reply> slot;
    {
      std::lock_guard lk(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;  // timed out or never asked: dropped
      slot = std::move(it->second);
      pending.erase(it);
    }
    Error err;
    if (error.kind == json::Kind::Object) {
      std::string text;
      if (auto m = error.find("message")) (void)json::decode(*m, text);
      // The browser's words go into the status and the log: bounded.
      err = Error(text.empty() ? "error reply without a message" : clip(text, kMaxPeerText));
    }
    slot->deliver(err ? Result<std::string>(fail(std::move(err))) : Result<std::string>(std::string(result.text())));
    return;
  }
  if (!method.empty() && onEvent_) event(std::move(session), std::move(method), std::string(params.text()));
}

void CDP::event(std::string session, std::string method, std::string params) {
  struct Event {
    std::string session, method, params;
  };
  auto ev = std::make_shared<const Event>(Event{std::move(session), std::move(method), std::move(params)});
  std::size_t size = ev->session.size() + ev->method.size() + ev->params.size();
  if (events_.push(size, [this, ev] { onEvent_(ev->session, ev->method, ev->params); })) return;
  // Some events must not go unanswered (a paused request would hang the page): the hook answers
  // them here without waiting.
  if (onUnqueued_) onUnqueued_(ev->session, ev->method, ev->params);
  std::uint64_t dropped = events_.dropped();
  // The first drop and then one line in a thousand: a storm must not become a storm of log lines.
  if (dropped % 1000 == 1) {
    log_.warn("cdp event dropped", {{"method", clip(ev->method, kMaxPeerText)}, {"dropped", dropped}});
  }
}

void CDP::drop(const Conn& c, const Error& cause) {
  std::map<std::int64_t, std::shared_ptr<Reply>> waiting;
  {
    std::lock_guard lk(mu);
    if (!c || conn != c) return;
    conn.reset();
    waiting.swap(pending);
  }
  closeConn(c, life_);
  Error lost = Error::wrap("connection lost", cause);
  for (auto& [id, slot] : waiting) slot->deliver(fail(lost));
}

std::string CDP::connectedTarget() {
  std::lock_guard lk(mu);
  return conn ? targetID_ : std::string();
}

void CDP::disconnect(const Error& cause) {
  Conn c;
  {
    std::lock_guard lk(mu);
    c = conn;
  }
  drop(c, cause);
}

void CDP::close() {
  {
    std::lock_guard lk(mu);
    if (closed_ && readers_.running() == 0) return;
    closed_ = true;
  }
  disconnect(Error("cdp closed"));
  events_.stop();
  readers_.join();
}

// One message at a time on the socket: the WebSocket takes a single write in flight, and event
// tasks send while other callers do. A failed write drops the connection.
Done CDP::write(const Conn& c, const Context& limit, std::string text, const std::string& method) {
  std::unique_lock<TimedMutex> writing(writeMu_, std::defer_lock);
  if (!writing.try_lock_until(limit.deadline().value_or(SteadyTime::max()))) {
    return fail(Error::wrap("cdp " + method, ErrDeadlineExceeded));
  }
  auto written = c->write(limit, std::move(text));
  writing.unlock();
  if (!written) {
    drop(c, written.error());
    return fail(written.error());
  }
  return {};
}

Result<std::string> CDP::send(const Context& ctx, const std::string& session, const std::string& method,
                              const std::string& params) {
  if (auto st = ensure(ctx); !st) return fail(st.error());
  auto slot = std::make_shared<Reply>();
  Conn c;
  std::int64_t id = 0;
  {
    std::lock_guard lk(mu);
    if (!conn) return fail("not connected");
    c = conn;
    id = ++seq;
    pending.emplace(id, slot);
  }
  Context limit = ctx.withTimeout(options_.commandTimeout);
  auto forget = [&] {
    std::lock_guard lk(mu);
    pending.erase(id);
  };
  if (auto st = write(c, limit, commandMessage(id, session, method, params), method); !st) {
    forget();
    limit.cancel();
    return fail(st.error());
  }
  if (!slot->wait(limit)) {
    forget();
    Error err = limit.err();
    limit.cancel();
    return fail(Error::wrap("cdp " + method, err));
  }
  limit.cancel();
  auto reply = slot->value();
  if (!reply) return fail(Error::wrap("cdp " + method, reply.error()));
  return reply;
}

Done CDP::post(const Context& ctx, const std::string& session, const std::string& method, const std::string& params) {
  Conn c;
  std::int64_t id = 0;
  {
    std::lock_guard lk(mu);
    if (!conn) return fail("not connected");
    c = conn;
    id = ++seq;  // no reply slot: the reply finds none and is dropped
  }
  Context limit = ctx.withTimeout(options_.commandTimeout);
  auto st = write(c, limit, commandMessage(id, session, method, params), method);
  limit.cancel();
  return st;
}

Done CDP::navigate(const Context& ctx, const std::string& url) {
  auto r = send(ctx, "", "Page.navigate", params1("url", url));
  if (!r) return fail(r.error());
  return {};
}

Done CDP::reload(const Context& ctx) {
  auto r = send(ctx, "", "Page.reload", params1("ignoreCache", true));
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> CDP::screenshot(const Context& ctx) {
  auto r = send(ctx, "", "Page.captureScreenshot", params1("format", "png"));
  if (!r) return fail(r.error());
  std::string data;
  auto n = json::parse(*r);
  if (!n) return fail(n.error());
  if (auto st = json::Fields(*n)("data", data).status(); !st) return fail(st.error());
  return base64Decode(data);
}

Done CDP::evaluate(const Context& ctx, const std::string& expression) {
  json::Writer w;
  w.beginObject().field("expression", expression).field("awaitPromise", false).endObject();
  auto r = send(ctx, "", "Runtime.evaluate", w.take());
  if (!r) return fail(r.error());
  return {};
}

namespace {

Result<std::string> stringValue(const Result<std::string>& r) {
  if (!r) return fail(r.error());
  auto n = json::parse(*r);
  if (!n) return fail(n.error());
  std::string value;
  auto result = n->find("result");
  auto v = result ? result->find("value") : std::nullopt;
  if (v) {
    if (v->kind != json::Kind::String) return fail(json::typeError(*v, "string"));
    value = v->text;
  }
  return value;
}

}  // namespace

Result<std::string> CDP::evaluateString(const Context& ctx, const std::string& expression) {
  json::Writer w;
  w.beginObject().field("expression", expression).field("returnByValue", true).field("awaitPromise", true).endObject();
  return stringValue(send(ctx, "", "Runtime.evaluate", w.take()));
}

// The world is made once per document and found again by its name; its context id is taken
// afresh for every evaluation: ids are numbered per renderer process, so after a navigation to
// another process a remembered id could name a context of the new page's own scripts.
Result<std::string> CDP::evaluateIsolated(const Context& ctx, const std::string& expression) {
  if (auto st = ensure(ctx); !st) return fail(st.error());
  std::string frame;
  {
    std::lock_guard lk(mu);
    frame = targetID_;
  }
  json::Writer w;
  w.beginObject().field("frameId", frame).field("worldName", "ztv-agent").field("grantUniveralAccess", false).endObject();
  auto world = send(ctx, "", "Page.createIsolatedWorld", w.take());
  if (!world) return fail(world.error());
  auto n = json::parse(*world);
  if (!n) return fail(n.error());
  std::int64_t context = 0;
  if (auto st = json::Fields(*n)("executionContextId", context).status(); !st) return fail(st.error());
  if (context == 0) return fail("cdp: isolated world without a context");
  json::Writer e;
  e.beginObject().field("expression", expression).field("contextId", context).field("returnByValue", true);
  e.field("awaitPromise", false).endObject();
  return stringValue(send(ctx, "", "Runtime.evaluate", e.take()));
}

Result<std::string> CDP::currentURL(const Context& ctx) { return evaluateString(ctx, "location.href"); }

}  // namespace ztv::player
