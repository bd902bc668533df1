// Request routing and the agent-facing side of the demo worker: the pairing API and the
// admission of session handshakes.
#include "api.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "base/strings.hpp"

namespace ztv::demo {

namespace {
constexpr std::string_view kPairPath = "/agent/v1/pair";
// The trailing slash keeps this apart from kPairPath: "/agent/v1/pair" starts a pairing, while
// "/agent/v1/pair/abc" polls with the token "abc".
constexpr std::string_view kPollPrefix = "/agent/v1/pair/";
constexpr std::string_view kConnectPath = "/agent/v1/connect";
constexpr std::string_view kAdminPrefix = "/admin/";
constexpr std::string_view kPortalPath = "/displays/pair";

bool iequals(std::string_view a, std::string_view b) { return json::keyMatches(a, b) && a.size() == b.size(); }
}  // namespace

HttpResponse jsonAnswer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse errorAnswer(int status, std::string_view text) {
  json::Writer w;
  w.beginObject().key("error").str(text).endObject();
  return jsonAnswer(status, w.take());
}

// A malformed target becomes an empty path, which matches no route in handle and so ends in its
// final 404.
std::string targetPath(std::string_view target) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return {};
  return std::string(u->path());
}

std::string queryParam(std::string_view target, std::string_view name) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return {};
  auto params = u->params();
  auto it = params.find(name);
  // A missing parameter, a bare "?code" and an empty "?code=" all come back as an empty string, so
  // callers cannot tell them apart.
  if (it == params.end() || !(*it).has_value) return {};
  return std::string((*it).value);
}

Api::Api(Registry& reg, Logger log) : reg_(reg), log_(std::move(log)) {}

HttpResponse Api::handle(const HttpRequest& req) {
  const std::string path = targetPath(req.target);
  if (path == kPairPath) {
    return req.method == "POST" ? startPairing(req) : errorAnswer(405, "method not allowed");
  }
  if (path.starts_with(kPollPrefix)) {
    if (req.method != "GET") return errorAnswer(405, "method not allowed");
    // The token is used as sent: the agent does not escape it.
    std::string_view raw = std::string_view(req.target).substr(0, req.target.find('?'));
    // The route was matched on the decoded path, but the token is cut from the raw one. A target
    // such as "/agent/v1/p%61ir/x" passes the first test and not this one; without the check,
    // remove_prefix would cut at the wrong place.
    if (!raw.starts_with(kPollPrefix)) return errorAnswer(404, "unknown poll token");
    raw.remove_prefix(kPollPrefix.size());
    return pollPairing(raw);
  }
  // An upgrade is decided by admit, so a request that arrives here as plain HTTP is told to
  // upgrade.
  if (path == kConnectPath) return errorAnswer(426, "websocket upgrade required");
  if (path.starts_with(kAdminPrefix) || path == kPortalPath) {
    // A development tool: whoever reaches the admin interface can claim screens and read what they send.
    if (!req.loopback) return errorAnswer(403, "admin interface is loopback only");
    return path == kPortalPath ? portal(req) : admin(req, path.substr(kAdminPrefix.size()));
  }
  return errorAnswer(404, "not found");
}

HttpResponse Api::startPairing(const HttpRequest& req) {
  // The forced status is tested before the body is read, so even a malformed request gets it and
  // no code is registered.
  if (int forced = modes_.pairStatus.load(); forced != 0) return errorAnswer(forced, "pairing refused on purpose");
  auto body = json::parse(req.body);
  if (!body || body->kind != json::Kind::Object) return errorAnswer(400, "body is not a JSON object");
  // The request is kept in compact form, which is how /admin/codes shows it later.
  wire::PairingStart ps = reg_.startPairing(json::compact(req.body), Time::now());
  log_.info("pairing started", {{"code", ps.Code}, {"expires", ps.ExpiresAt}});
  auto out = wire::toJSON(ps);
  if (!out) return errorAnswer(500, out.error().text());
  return jsonAnswer(201, *out);
}

HttpResponse Api::pollPairing(std::string_view pollToken) {
  if (int forced = modes_.pollStatus.load(); forced != 0) return errorAnswer(forced, "poll refused on purpose");
  PollAnswer a = reg_.poll(pollToken, Time::now());
  // Claimed is the one outcome that leaves the switch; the code below reads a.claim, which the
  // other outcomes must not reach.
  switch (a.outcome) {
    case PollOutcome::Pending:
      return jsonAnswer(202, R"({"status":"pending"})");
    case PollOutcome::Expired:
      return errorAnswer(410, "code expired");
    case PollOutcome::Unknown:
      return errorAnswer(404, "unknown poll token");
    case PollOutcome::Claimed:
      break;
  }
  // The log gets the device id alone, because the claim also carries the device token.
  log_.info("credentials handed out", {{"device_id", a.claim.DeviceID}});
  auto out = wire::toJSON(a.claim);
  if (!out) return errorAnswer(500, out.error().text());
  return jsonAnswer(200, *out);
}

// Turns an Authorization header into 101 with the device id, or into a refusal with an empty id. A
// forced status wins over a valid token and leaves the registry untouched.
Admission Api::admit(std::string_view authorization) {
  if (int forced = modes_.connectStatus.load(); forced != 0) {
    log_.warn("handshake refused on purpose", {{"status", forced}});
    return {forced, {}};
  }
  std::string_view v = trimSpace(authorization);
  std::string_view token;
  // The header is trimmed first, so "Bearer " shrinks to 6 characters and fails the length test. A
  // missing or different scheme likewise leaves token empty, which ends in the 401 below with the
  // reason "no bearer token".
  if (v.size() > 7 && iequals(v.substr(0, 7), "Bearer ")) token = trimSpace(v.substr(7));
  if (auto id = reg_.deviceForToken(token)) {
    reg_.recordConnection(*id);
    log_.info("device connected", {{"device_id", *id}});
    return {101, *id};
  }
  reg_.recordRejected(token);
  log_.warn("handshake rejected", {{"status", 401}, {"reason", token.empty() ? "no bearer token" : "unknown token"}});
  return {401, {}};
}

// Returns an empty list when the registry keeps no state for the device, or when that state cannot
// be written as JSON.
std::vector<std::string> Api::greet(const std::string& deviceID) {
  std::vector<std::string> out;
  if (auto ds = reg_.desired(deviceID)) {
    wire::Inbound in;
    in.Type = "desired_state";
    in.State = *ds;
    if (auto text = wire::toJSON(in)) out.push_back(std::move(*text));
  }
  return out;
}

// The JSON is parsed just to find a type for the log. Text that is not an object, or has no string
// "type", is logged as "?" and still recorded unchanged.
void Api::received(const std::string& deviceID, std::string text) {
  std::string type = "?";
  if (auto n = json::parse(text); n && n->kind == json::Kind::Object) {
    if (auto t = n->find("type"); t && t->kind == json::Kind::String) type = t->text;
  }
  // The size must be read before the next statement moves text into the registry.
  log_.info("device message", {{"device_id", deviceID}, {"type", type}, {"bytes", text.size()}});
  reg_.recordMessage(deviceID, Message{Time::now(), std::move(text)});
}

void Api::closed(const std::string& deviceID, std::string_view why) {
  log_.info("device disconnected", {{"device_id", deviceID}, {"err", why}});
}

}  // namespace ztv::demo
