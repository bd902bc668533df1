// HTTP authentication of websites through the DevTools Fetch domain: the browser pauses requests
// to the origins that have credentials and reports their challenges; each challenge is answered
// once, a repeated one (the site refused the credentials) is cancelled and reported. Frames and
// pages are reached through automatic attachment. Credentials never reach a log line.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/json_fwd.hpp"
#include "base/log.hpp"
#include "player/cdp.hpp"
#include "state/website.hpp"

namespace ztv::player {

// One set of website credentials, keyed by origin. Never logged.
struct HttpAuth {
  std::string Origin;
  std::string Username;
  std::string Password;
  bool operator==(const HttpAuth&) const = default;
};

// The origin key of an address ("https://host[:port]", lower case, default port dropped), or "".
std::string originOf(std::string_view url);
// The credentials of websites that carry them (an origin and a user name), in order.
std::vector<HttpAuth> authsOf(const std::vector<state::Website>& sites);
// The credentials a content item carries for its website(s).
std::vector<HttpAuth> authsFromContent(const std::string& type, const json::Raw& config);

// The website authentication of one kiosk browser, over the player's DevTools connection.
// Lock order: the player's mutex before this one's. Nothing here takes the player's mutex, and
// its own is never held across a DevTools command (a command may open a connection, whose hook
// takes the player's), so the player may call in while holding its own.
class WebsiteAuth {
 public:
  // life bounds the replies sent from event handlers, each within eventReply.
  WebsiteAuth(CDP& cdp, Logger log, Context life, Duration eventReply);
  WebsiteAuth(const WebsiteAuth&) = delete;
  WebsiteAuth& operator=(const WebsiteAuth&) = delete;

  // Installs the credentials of what is shown now; arms the browser when they changed.
  void set(const Context& ctx, const std::vector<HttpAuth>& list);
  // A new DevTools connection: the browser forgot what it was told and its attached targets.
  void connected(const Context& ctx);
  // A DevTools event, on an event task.
  void handleEvent(const std::string& session, const std::string& method, const std::string& params);
  // An event the queue had no room for, on the reader.
  void onUnqueued(const std::string& session, const std::string& method, const std::string& params);
  // The current error text; empty when none.
  std::string error() const;

 private:
  using Clock = std::chrono::steady_clock;

  void arm(const Context& ctx);
  std::string answerChallenge(const std::string& session, const std::string& request, const std::string& origin,
                              const std::string& scheme, const std::string& realm);
  // The command that lets a paused request go on ("Fetch.requestPaused", "Fetch.authRequired"):
  // its method and parameters; no method for other events.
  std::pair<std::string, std::string> fetchAnswer(const std::string& session, const std::string& method,
                                                  const json::Node& params);
  void rememberSession(const Context& ctx, const json::Node& params);
  std::string patternsLocked() const;

  CDP& cdp_;
  Logger log_;
  const Context life_;
  const Duration eventReply_;

  mutable std::mutex mu_;
  std::map<std::string, HttpAuth> auths_;
  std::map<std::string, Clock::time_point> attempted_;
  std::set<std::string> sessions_;
  bool sessionsFull_ = false;  // the limit was reported on this connection
  std::string err_;
};

}  // namespace ztv::player
