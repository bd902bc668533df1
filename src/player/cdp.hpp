// The agent's one DevTools connection to the kiosk browser's page: target lookup over HTTP, one
// WebSocket, numbered commands matched to their replies, and protocol events handed to a hook.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/tasks.hpp"
#include "base/timed_mutex.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "player/events.hpp"

namespace ztv::net {
class WsConn;
}

namespace ztv::player {

// One entry of the endpoint's "/json/list".
struct Target {
  std::string ID;
  std::string Type;
  std::string URL;
  std::string WSURL;
};

// Decodes a "/json/list" body and picks the first target of type "page".
Result<Target> firstPageTarget(std::string_view body);
// The address to dial for a target's webSocketDebuggerUrl: its path and query on the host and
// port of the endpoint's base URL (ws:// for http, wss:// for https), whatever host it names.
Result<std::string> socketURL(std::string_view base, std::string_view wsURL);

class CDP {
 public:
  using EventHook = std::function<void(const std::string& session, const std::string& method, const std::string& params)>;
  using ConnectHook = std::function<void(const Context&)>;
  // Called on the reader for an event that could not be queued; it must not wait for a reply.
  using UnqueuedHook = EventHook;

  struct Options {
    std::chrono::nanoseconds commandTimeout = std::chrono::seconds(20);
    std::chrono::nanoseconds listTimeout = std::chrono::seconds(5);
    std::chrono::nanoseconds dialTimeout = std::chrono::seconds(5);
    std::size_t readLimit = 32u << 20;  // a full-screen screenshot in base64 fits with room to spare
    EventQueue::Limits events;
  };

  // life bounds every connection and event task: when it ends, the reader stops and waiting
  // commands fail.
  CDP(std::string base, Context life, Logger log, Options options);
  ~CDP();  // close()
  CDP(const CDP&) = delete;
  CDP& operator=(const CDP&) = delete;

  // Installed once, before the first command.
  void setHooks(EventHook onEvent, ConnectHook onConnect, UnqueuedHook onUnqueued = nullptr);

  Result<Target> pageTarget(const Context& ctx);
  // Makes sure a connection is open.
  Done ensure(const Context& ctx);
  // The one way to issue a command; params is a JSON object text ("" sends {}). Returns the raw
  // "result" of the reply. A reply that does not come in time fails with an error that wraps
  // ErrDeadlineExceeded.
  Result<std::string> send(const Context& ctx, const std::string& session, const std::string& method,
                           const std::string& params = {});
  // A command whose reply nobody waits for, on the open connection only (it never connects):
  // returns once the message is written. Safe on the reader (an event hook) and in onConnect.
  Done post(const Context& ctx, const std::string& session, const std::string& method,
            const std::string& params = {});

  Done navigate(const Context& ctx, const std::string& url);
  Done reload(const Context& ctx);
  Result<std::string> screenshot(const Context& ctx);  // PNG bytes
  Done evaluate(const Context& ctx, const std::string& expression);
  Result<std::string> evaluateString(const Context& ctx, const std::string& expression);
  // Evaluates in a world of the agent's own beside the page's scripts (Page.createIsolatedWorld
  // on the main frame): the same document, but its own globals, builtins and DOM wrappers, so
  // nothing a page script defines or replaces is seen. The value must be a string; its size is
  // the expression's to bound.
  Result<std::string> evaluateIsolated(const Context& ctx, const std::string& expression);
  Result<std::string> currentURL(const Context& ctx);

  // The largest message read from the browser so far, in bytes: what a peer made the agent hold.
  std::size_t largestMessage() const { return largest_.load(std::memory_order_relaxed); }

  // The page target of the open connection ("" when none): a new one means a new page, most
  // often a new browser.
  std::string connectedTarget();

  // Closes the open connection (if any); the next command connects again.
  void disconnect(const Error& cause);
  // Ends for good: the connection is closed, waiting commands fail, no new connection is made,
  // and the event tasks and the reader have returned when it does. Hooks are never called after.
  void close();

 private:
  struct Reply;
  using Conn = std::shared_ptr<net::WsConn>;

  void readLoop(Conn conn);
  void drop(const Conn& conn, const Error& cause);
  void dispatch(std::string_view message);
  void event(std::string session, std::string method, std::string params);
  Done write(const Conn& c, const Context& limit, std::string text, const std::string& method);

  const std::string base_;
  const Context life_;
  const Logger log_;
  const Options options_;
  EventHook onEvent_;
  ConnectHook onConnect_;
  UnqueuedHook onUnqueued_;
  EventQueue events_;

  TimedMutex writeMu_;  // held only while one message is written
  std::mutex mu;
  Conn conn;
  std::string targetID_;  // of the open connection's page: its main frame has the same id
  std::int64_t seq = 0;  // never reset, not even on reconnection
  std::map<std::int64_t, std::shared_ptr<Reply>> pending;
  bool closed_ = false;
  std::atomic<std::size_t> largest_{0};
  // Last, so that the reader is gone before the fields it uses; close() waits for it as well.
  Tasks readers_;
};

}  // namespace ztv::player
