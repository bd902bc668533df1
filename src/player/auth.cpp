// Website authentication: the credentials of the content shown, armed on every connection and
// attached frame, and the answers to the browser's challenges.
#include "player/auth.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/json_decode.hpp"
#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "base/strings.hpp"
#include "player/limits.hpp"

namespace ztv::player {

using namespace std::chrono_literals;

namespace {

// Below this size old attempts are left in place, so most challenges cost no scan of the map.
constexpr std::size_t kAttemptsBeforePruning = 200;
constexpr auto kAttemptAge = 5min;

// A missing member and one of another kind both give "", so callers need only one check for
// unusable input.
std::string stringMember(const json::Node& n, std::string_view key) {
  std::string out;
  if (auto m = n.find(key); m && m->kind == json::Kind::String) out = m->text;
  return out;
}

// With flatten, attached targets share this connection and are told apart by their session id,
// which is what send() takes. Since they do not wait for a debugger on start, nothing has to
// release them.
std::string autoAttachParams() {
  json::Writer w;
  w.beginObject().field("autoAttach", true).field("waitForDebuggerOnStart", false).field("flatten", true).endObject();
  return w.take();
}

// Without handleAuthRequests the browser would pause requests but not report their challenges. The
// patterns go in raw, so they must already be valid JSON.
std::string fetchEnableParams(const std::string& patterns) {
  json::Writer w;
  w.beginObject().field("handleAuthRequests", true).key("patterns").raw(patterns).endObject();
  return w.take();
}

}  // namespace

std::string originOf(std::string_view url) {
  auto r = boost::urls::parse_uri(trimSpace(url));
  if (!r) return "";
  std::string scheme = toLower(r->scheme());
  // Host and port only: a user name and password written into the address stay out of the key.
  std::string host = toLower(r->encoded_host_and_port());
  if (scheme.empty() || r->encoded_host().empty()) return "";
  if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
  if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
  return scheme + "://" + host;
}

std::vector<HttpAuth> authsOf(const std::vector<state::Website>& sites) {
  std::vector<HttpAuth> out;
  for (const auto& site : sites) {
    if (!site.Auth) continue;
    HttpAuth h{originOf(site.URL), site.Auth->Username, site.Auth->Password};
    // An empty password is accepted; an empty origin or user name is not. Two sites with the same
    // origin both stay in the list, and set() settles which one counts.
    if (!h.Origin.empty() && !h.Username.empty()) out.push_back(std::move(h));
  }
  return out;
}

std::vector<HttpAuth> authsFromContent(const std::string& type, const json::Raw& config) {
  return authsOf(state::websitesOf(type, config));
}

WebsiteAuth::WebsiteAuth(CDP& cdp, Logger log, Context life, Duration eventReply)
    : cdp_(cdp), log_(std::move(log)), life_(std::move(life)), eventReply_(eventReply) {}

std::string WebsiteAuth::error() const {
  std::lock_guard lk(mu_);
  return err_;
}

// Compares, connects, installs and then arms, taking the lock only for the compare and the
// install. The connection hook ends in connected(), which takes the same mutex, so holding it
// across ensure() would deadlock.
void WebsiteAuth::set(const Context& ctx, const std::vector<HttpAuth>& list) {
  std::map<std::string, HttpAuth> fresh;
  // For a repeated origin the last entry wins.
  for (const auto& h : list) fresh[h.Origin] = h;
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = fresh != auths_;
  }
  // A first connection arms what it finds installed: open it before installing, or the page
  // would be armed twice.
  if (changed) (void)cdp_.ensure(ctx);
  {
    std::lock_guard lk(mu_);
    auths_ = std::move(fresh);
    // Done even when the list is unchanged: each call forgets earlier attempts and the error, so a
    // request refused before may be answered once more.
    attempted_.clear();
    err_.clear();
  }
  // An empty new list also counts as a change; arm() then switches the interception off.
  if (changed) arm(ctx);
}

// A JSON list of request patterns, one per origin with credentials. Caller holds mu_.
std::string WebsiteAuth::patternsLocked() const {
  json::Writer w;
  w.beginArray();
  for (const auto& [origin, h] : auths_) {
    w.beginObject().field("urlPattern", origin + "/*").field("requestStage", "Request").endObject();
  }
  w.endArray();
  return w.take();
}

void WebsiteAuth::arm(const Context& ctx) {
  std::string patterns;
  std::size_t origins;
  // The empty session is the page the connection was opened to; commandMessage() leaves sessionId
  // out for it.
  std::vector<std::string> sessions{""};
  {
    // Everything needed is copied here, because send() may open a connection and come back through
    // connected(), which takes mu_.
    std::lock_guard lk(mu_);
    origins = auths_.size();
    patterns = patternsLocked();
    sessions.insert(sessions.end(), sessions_.begin(), sessions_.end());
  }
  if (origins == 0) {
    // Without this the browser would go on pausing requests for the credentials just removed.
    for (const auto& s : sessions) (void)cdp_.send(ctx, s, "Fetch.disable");
    return;
  }
  // A failure is only logged, so that the page itself and the sessions already known are still
  // armed below.
  if (auto r = cdp_.send(ctx, "", "Target.setAutoAttach", autoAttachParams()); !r) {
    log_.warn("cdp auto-attach", {{"err", r.error()}});
  }
  for (const auto& s : sessions) {
    if (auto r = cdp_.send(ctx, s, "Fetch.enable", fetchEnableParams(patterns)); !r) {
      log_.warn("cdp fetch enable", {{"session", s}, {"err", r.error()}});
    }
  }
  log_.info("http auth armed", {{"origins", origins}});
}

void WebsiteAuth::connected(const Context& ctx) {
  std::size_t origins;
  {
    std::lock_guard lk(mu_);
    // Session ids belong to the connection that reported them. The new one reports its own once
    // auto-attach is on.
    sessions_.clear();
    sessionsFull_ = false;
    origins = auths_.size();
  }
  if (origins > 0) arm(ctx);
}

void WebsiteAuth::handleEvent(const std::string& session, const std::string& method, const std::string& params) {
  static const std::set<std::string> kHandled = {"Fetch.authRequired", "Fetch.requestPaused",
                                                  "Target.attachedToTarget", "Target.detachedFromTarget"};
  // Leaves early so that the many other browser events cost no parsing.
  if (!kHandled.contains(method)) return;
  json::Document p;
  if (auto n = json::parse(params); n && n->kind == json::Kind::Object) p = std::move(*n);
  Context ctx = life_.withTimeout(eventReply_);
  // A non-empty command means a paused request, which must be answered. Of the two events left,
  // attachment is tested by name, so the last branch sees only detachments.
  if (auto [command, answer] = fetchAnswer(session, method, p); !command.empty()) {
    (void)cdp_.send(ctx, session, command, answer);
  } else if (method == "Target.attachedToTarget") {
    rememberSession(ctx, p);
  } else {
    std::lock_guard lk(mu_);
    sessions_.erase(stringMember(p, "sessionId"));
  }
  ctx.cancel();
}

// An event the queue had no room for, on the reader: a paused request is let go all the same
// (its challenge answered as usual), or the page would wait for it for ever. The answer is
// written and its reply not waited for, since this thread is the one that reads it.
void WebsiteAuth::onUnqueued(const std::string& session, const std::string& method, const std::string& params) {
  // Only paused requests need an answer here, and the reader must not be held up by anything else.
  if (!method.starts_with("Fetch.")) return;
  json::Document p;
  if (auto n = json::parse(params); n && n->kind == json::Kind::Object) p = std::move(*n);
  auto [command, answer] = fetchAnswer(session, method, p);
  if (command.empty()) return;
  Context ctx = life_.withTimeout(eventReply_);
  (void)cdp_.post(ctx, session, command, answer);
  ctx.cancel();
}

// Used by both the event task and the reader. For a challenge it also records the attempt through
// answerChallenge(), so it must run only once per event: a second call would look like a refusal
// and cancel the login.
std::pair<std::string, std::string> WebsiteAuth::fetchAnswer(const std::string& session, const std::string& method,
                                                        const json::Node& p) {
  std::string request = stringMember(p, "requestId");
  json::Writer w;
  w.beginObject().field("requestId", request);
  if (method == "Fetch.authRequired") {
    // Stays empty when the event carries no usable challenge. The origin is then "", which matches
    // no credentials, and the challenge is cancelled.
    json::Node challenge;
    if (auto c = p.find("authChallenge"); c && c->kind == json::Kind::Object) challenge = *c;
    std::string answer = answerChallenge(session, request, stringMember(challenge, "origin"),
                                         stringMember(challenge, "scheme"), stringMember(challenge, "realm"));
    w.key("authChallengeResponse").raw(answer).endObject();
    return {"Fetch.continueWithAuth", w.take()};
  }
  // Only the id is sent back, so the request goes on unchanged.
  if (method == "Fetch.requestPaused") return {"Fetch.continueRequest", w.endObject().take()};
  return {};
}

// A frame or page the browser attached: remembered (so that arming reaches it) and armed. Ids
// and their number are bounded: a peer could otherwise fill the memory with attachments.
void WebsiteAuth::rememberSession(const Context& ctx, const json::Node& p) {
  std::string attached = stringMember(p, "sessionId");
  if (attached.empty() || attached.size() > kMaxSessionId) return;
  std::string patterns;
  bool armed;
  {
    std::lock_guard lk(mu_);
    // An id already in the set passes even at the limit, since it adds nothing.
    if (sessions_.size() >= kMaxSessions && !sessions_.contains(attached)) {
      // exchange() returns the old value, so the warning appears once until connected() resets the
      // flag.
      if (!std::exchange(sessionsFull_, true)) {
        log_.warn("cdp attached targets: limit reached; ignoring new ones", {{"limit", kMaxSessions}});
      }
      return;
    }
    sessions_.insert(attached);
    // Read under the same lock as the insertion. If set() installs credentials later, its arm()
    // finds this session in the set, so no attachment falls between the two.
    armed = !auths_.empty();
    patterns = patternsLocked();
  }
  std::string type;
  if (auto info = p.find("targetInfo"); info && info->kind == json::Kind::Object) type = stringMember(*info, "type");
  if (type == "iframe" || type == "page") {
    // Enabled before auto-attach is passed on to this target, whose own nested frames are then
    // reported in the same way.
    if (armed) (void)cdp_.send(ctx, attached, "Fetch.enable", fetchEnableParams(patterns));
    (void)cdp_.send(ctx, attached, "Target.setAutoAttach", autoAttachParams());
  }
}

// Holds the lock from lookup to record, so two event threads cannot both treat the same challenge
// as the first. With session "S" and request "7" the key is "S/7": the first challenge finds no
// such key, stores it and gets the credentials; the second finds it, sets the error and is
// cancelled.
std::string WebsiteAuth::answerChallenge(const std::string& session, const std::string& request, const std::string& origin,
                                    const std::string& scheme, const std::string& realm) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  if (attempted_.size() > kAttemptsBeforePruning) {
    std::erase_if(attempted_, [&](const auto& kv) { return now - kv.second > kAttemptAge; });
  }
  // Age alone does not bound the map during a burst. Dropping the oldest entry makes room for the
  // one that may be added below.
  if (attempted_.size() >= kMaxAttempts) {
    attempted_.erase(std::min_element(attempted_.begin(), attempted_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  // The session is part of the key, so equal request ids in two sessions count as separate
  // attempts.
  std::string key = session + "/" + request;
  // Keys from originOf() are lower case, so the browser's origin must be too.
  auto found = auths_.find(toLower(origin));
  json::Writer w;
  // What the browser sends goes into log lines and the status: bounded.
  const std::string shownOrigin = clip(origin, kMaxPeerText);
  if (found == auths_.end()) {
    log_.info("http auth: no credentials for origin", {{"origin", shownOrigin}, {"scheme", clip(scheme, kMaxPeerText)}});
    w.beginObject().field("response", "CancelAuth").endObject();
  } else if (session.size() > kMaxSessionId || request.size() > kMaxPeerText) {
    // Ids no browser makes: never answered with the credentials, and never kept.
    w.beginObject().field("response", "CancelAuth").endObject();
  } else if (attempted_.contains(key)) {
    // A second challenge for the same request means the site did not accept what was sent.
    // Answering again could repeat without end.
    err_ = "http auth rejected by " + shownOrigin + " (check the username and password)";
    log_.warn("http auth rejected", {{"origin", shownOrigin}, {"realm", clip(realm, kMaxPeerText)}});
    w.beginObject().field("response", "CancelAuth").endObject();
  } else {
    // Recorded before the answer leaves, so a repeat is recognised however quickly it arrives.
    attempted_[key] = now;
    err_.clear();
    // Names the origin, scheme and realm only; the user name and password must stay out of this
    // line.
    log_.info("http auth: answering challenge", {{"origin", shownOrigin},
                                                 {"scheme", clip(scheme, kMaxPeerText)},
                                                 {"realm", clip(realm, kMaxPeerText)}});
    w.beginObject()
        .field("response", "ProvideCredentials")
        .field("username", found->second.Username)
        .field("password", found->second.Password)
        .endObject();
  }
  return w.take();
}

}  // namespace ztv::player
