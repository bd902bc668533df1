// The demo worker's admin interface: claim codes, push desired states and commands, unpair,
// revoke, read what devices sent, and switch on misbehaviour for tests.
#include <array>

#include "api.hpp"
#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "random.hpp"

namespace ztv::demo {

namespace {
// Ten minutes. The error text in adminOutage spells the number out, so the two have to change
// together.
constexpr std::int64_t kLongestOutageMs = 600000;

// The first step of each POST handler. Text that is not JSON and JSON that is not an object, such
// as a list, both come back as errors, which the handlers turn into a 400.
Result<json::Document> objectBody(const HttpRequest& req) {
  auto n = json::parse(req.body);
  if (!n) return fail(Error::wrap("body", n.error()));
  if (n->kind != json::Kind::Object) return fail("body: not a JSON object");
  return n;
}

// A missing key and a value of another type both give an empty string, so {"code": 5} is handled
// like a body without a code. The result is a copy and does not depend on the parsed body.
std::string stringMember(const json::Node& n, std::string_view key) {
  auto m = n.find(key);
  return m && m->kind == json::Kind::String ? std::string(m->text) : std::string();
}

// Takes the text out of the writer, so the JSON must be complete and the writer is not to be used
// afterwards.
HttpResponse ok(json::Writer& w) { return jsonAnswer(200, w.take()); }

// A status a test may force: 0 (normal) or an error status.
bool validForced(std::int64_t s) { return s == 0 || (s >= 400 && s <= 599); }
}  // namespace

// The name is compared before the method: GET on claim gives 405, while a name that is not in the
// table gives 404. The first entry with the right name ends the search, so a second entry with the
// same name and another method would never be reached.
HttpResponse Api::admin(const HttpRequest& req, std::string_view name) {
  using Fn = HttpResponse (Api::*)(const HttpRequest&);
  struct Route {
    std::string_view method, name;
    Fn fn;
  };
  static constexpr std::array routes{
      Route{"POST", "claim", &Api::adminClaim},         Route{"POST", "expire", &Api::adminExpire},
      Route{"GET", "codes", &Api::adminCodes},          Route{"GET", "devices", &Api::adminDevices},
      Route{"GET", "messages", &Api::adminMessages},    Route{"POST", "desired_state", &Api::adminDesiredState},
      Route{"POST", "command", &Api::adminCommand},     Route{"POST", "send", &Api::adminSend},
      Route{"POST", "unpair", &Api::adminUnpair},       Route{"POST", "revoke", &Api::adminRevoke},
      Route{"POST", "disconnect", &Api::adminDisconnect}, Route{"POST", "mode", &Api::adminMode},
      Route{"POST", "outage", &Api::adminOutage},
  };
  for (const auto& r : routes) {
    if (r.name != name) continue;
    if (r.method != req.method) return errorAnswer(405, "method not allowed");
    return (this->*r.fn)(req);
  }
  return errorAnswer(404, "not found");
}

// Errors are passed on unchanged, because adminClaim picks its HTTP status from the kind of error.
// Only a successful claim is logged.
Result<std::string> Api::claimCode(std::string_view code) {
  auto id = reg_.claim(code, Time::now());
  if (id) log_.info("code claimed", {{"code", code}, {"device_id", *id}});
  return id;
}

HttpResponse Api::adminClaim(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  auto id = claimCode(stringMember(*body, "code"));
  if (!id) {
    const Error& e = id.error();
    // An already claimed code gives 409, an expired one 410, and any other error 404.
    return errorAnswer(is(e, ErrCodeClaimed) ? 409 : is(e, ErrCodeExpired) ? 410 : 404, e.text());
  }
  json::Writer w;
  w.beginObject().key("device_id").str(*id).endObject();
  return ok(w);
}

HttpResponse Api::adminExpire(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  const std::string code = stringMember(*body, "code");
  if (auto st = reg_.expire(code); !st) return errorAnswer(is(st.error(), ErrCodeClaimed) ? 409 : 404, st.error().text());
  log_.info("code expired on request", {{"code", code}});
  json::Writer w;
  w.beginObject().key("code").str(code).endObject();
  return ok(w);
}

HttpResponse Api::adminCodes(const HttpRequest&) {
  json::Writer w;
  w.beginObject().key("codes").beginArray();
  // The current time goes in with the request, so what counts as pending is decided at this
  // moment.
  for (const auto& c : reg_.pendingCodes(Time::now())) {
    w.beginObject().key("code").str(c.code).key("created_at").time(c.createdAt);
    // The stored pairing request is put into the answer as it is, which only gives valid JSON if
    // the stored text is valid JSON itself.
    w.key("expires_at").time(c.expiresAt).key("request").raw(c.request).endObject();
  }
  w.endArray().endObject();
  return ok(w);
}

HttpResponse Api::adminDevices(const HttpRequest&) {
  json::Writer w;
  w.beginObject().key("devices").beginArray();
  for (const auto& d : reg_.devices()) {
    w.beginObject().key("device_id").str(d.deviceID).key("token_valid").boolean(d.tokenValid);
    // The session side may not be set; each device then shows 0 open connections, and the
    // registry's own counts are still reported.
    w.key("connected").unum(sessions_ ? sessions_->connected(d.deviceID) : 0);
    w.key("connections").num(d.connections).key("rejected").num(d.rejected);
    w.key("messages").num(d.messages).key("desired_version").num(d.desiredVersion).endObject();
  }
  w.endArray().endObject();
  return ok(w);
}

HttpResponse Api::adminMessages(const HttpRequest& req) {
  const std::string id = queryParam(req.target, "device_id");
  const std::string type = queryParam(req.target, "type");
  // Asked first, so an unknown device gives a 404 and a known device without messages gives an
  // empty list.
  if (!reg_.known(id)) return errorAnswer(404, "unknown device");
  json::Writer w;
  w.beginObject().key("device_id").str(id).key("messages").beginArray();
  for (const auto& m : reg_.messages(id)) {
    // Parsed even when no type was asked for, because the outcome also decides below whether the
    // message goes in as JSON or as a string.
    auto n = json::parse(m.text);
    if (!type.empty()) {
      auto t = n ? n->find("type") : std::nullopt;
      // With a type filter, messages that are not JSON or have no type are left out; without one
      // they are all listed.
      if (!t || t->text != type) continue;
    }
    w.beginObject().key("at").time(m.at).key("message");
    if (n) w.raw(m.text);
    else w.str(m.text);  // not JSON: kept, and shown as a string
    w.endObject();
  }
  w.endArray().endObject();
  return ok(w);
}

// The state is stored before it is sent, so a device that is not connected is no error here: the
// answer is still 200 with delivered 0. A command, in contrast, gives 409 in that case.
HttpResponse Api::adminDesiredState(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  const std::string id = stringMember(*body, "device_id");
  auto stateNode = body->find("state");
  if (!stateNode || stateNode->kind != json::Kind::Object) return errorAnswer(400, "\"state\" must be an object");
  wire::DesiredState ds;
  if (auto st = wire::decode(*stateNode, ds); !st) return errorAnswer(400, st.error().text());
  if (ds.UpdatedAt.isZero()) ds.UpdatedAt = Time::now();
  // The last argument is true when the request did not name a version. It looks at whether the key
  // is there and not at its value, since a decoded 0 could mean either.
  auto kept = reg_.setDesired(id, ds, !stateNode->find("version"));
  if (!kept) return errorAnswer(404, kept.error().text());
  // What is sent is the state the registry returned, not the one from the request, so the device,
  // the log and the answer all show the same version.
  wire::Inbound in{"desired_state", *kept, std::nullopt};
  auto text = wire::toJSON(in);
  if (!text) return errorAnswer(400, text.error().text());
  const std::size_t delivered = sessions_ ? sessions_->send(id, *text) : 0;
  log_.info("desired state pushed", {{"device_id", id}, {"version", kept->Version}, {"delivered", delivered}});
  json::Writer w;
  w.beginObject().key("device_id").str(id).key("version").num(kept->Version);
  w.key("delivered").unum(delivered).endObject();
  return ok(w);
}

// A command is only sent and not stored by this handler, so one that reaches no connection is
// reported as 409 and has to be requested again.
HttpResponse Api::adminCommand(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  const std::string id = stringMember(*body, "device_id");
  auto cmdNode = body->find("command");
  if (!cmdNode || cmdNode->kind != json::Kind::Object) return errorAnswer(400, "\"command\" must be an object");
  wire::Command cmd;
  if (auto st = wire::decode(*cmdNode, cmd); !st) return errorAnswer(400, st.error().text());
  // The answer returns this id and a device's command_result refers to a command by it, so a
  // command must not go out without one.
  if (cmd.ID.empty()) cmd.ID = "cmd_" + randomHex(6);
  if (cmd.At.isZero()) cmd.At = Time::now();
  // The command was decoded before this, so a malformed one gives 400 even when the device is
  // unknown as well.
  if (!reg_.known(id)) return errorAnswer(404, "unknown device");
  wire::Inbound in{"command", std::nullopt, cmd};
  auto text = wire::toJSON(in);
  if (!text) return errorAnswer(400, text.error().text());
  const std::size_t delivered = sessions_ ? sessions_->send(id, *text) : 0;
  if (delivered == 0) return errorAnswer(409, "device not connected");
  log_.info("command sent", {{"device_id", id}, {"command_id", cmd.ID}, {"type", cmd.Type}});
  json::Writer w;
  w.beginObject().key("command_id").str(cmd.ID).key("delivered").unum(delivered).endObject();
  return ok(w);
}

HttpResponse Api::adminSend(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  const std::string id = stringMember(*body, "device_id");
  if (!reg_.known(id)) return errorAnswer(404, "unknown device");
  // The text is passed on without being parsed, so a test can send a device malformed JSON or a
  // message type that does not exist.
  const std::size_t delivered = sessions_ ? sessions_->send(id, stringMember(*body, "text")) : 0;
  if (delivered == 0) return errorAnswer(409, "device not connected");
  json::Writer w;
  w.beginObject().key("delivered").unum(delivered).endObject();
  return ok(w);
}

HttpResponse Api::adminUnpair(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  const std::string id = stringMember(*body, "device_id");
  // The token is revoked before the message goes out, so the unpairing holds even if no connection
  // receives it. This handler does not close open connections.
  if (auto st = reg_.revoke(id); !st) return errorAnswer(404, st.error().text());
  const std::size_t delivered = sessions_ ? sessions_->send(id, R"({"type":"unpaired"})") : 0;
  log_.info("device unpaired", {{"device_id", id}, {"delivered", delivered}});
  json::Writer w;
  w.beginObject().key("delivered").unum(delivered).endObject();
  return ok(w);
}

HttpResponse Api::adminRevoke(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  const std::string id = stringMember(*body, "device_id");
  // Connections are dropped unless the body says {"disconnect": false}, which leaves the device
  // online with a revoked token.
  bool disconnect = true;
  if (auto d = body->find("disconnect")) {
    // Checked before the token is revoked, so a wrong value here is refused without changing
    // anything.
    if (auto st = json::decode(*d, disconnect); !st) return errorAnswer(400, st.error().text());
  }
  if (auto st = reg_.revoke(id); !st) return errorAnswer(404, st.error().text());
  // The condition is read as (disconnect && sessions_), so the count is 0 when dropping was not
  // wanted or there is no session side.
  const std::size_t dropped = disconnect && sessions_ ? sessions_->disconnect(id) : 0;
  log_.info("token revoked", {{"device_id", id}, {"disconnected", dropped}});
  json::Writer w;
  w.beginObject().key("disconnected").unum(dropped).endObject();
  return ok(w);
}

// Closes the connections but leaves the token as it was, unlike adminRevoke.
HttpResponse Api::adminDisconnect(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  const std::string id = stringMember(*body, "device_id");
  if (!reg_.known(id)) return errorAnswer(404, "unknown device");
  const std::size_t dropped = sessions_ ? sessions_->disconnect(id) : 0;
  json::Writer w;
  w.beginObject().key("disconnected").unum(dropped).endObject();
  return ok(w);
}

// Works in two passes over the same knobs: the first only checks, the second stores. A body with a
// good pair_status and a poll_status of 200 is refused as a whole, and pair_status keeps its old
// value.
HttpResponse Api::adminMode(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  struct Knob {
    std::string_view key;
    // A reference to the live setting, so storing through a knob changes the mode itself and not a
    // copy.
    std::atomic<int>& value;
  };
  const std::array knobs{Knob{"pair_status", modes_.pairStatus}, Knob{"poll_status", modes_.pollStatus},
                         Knob{"connect_status", modes_.connectStatus}};
  for (const auto& k : knobs) {
    auto m = body->find(k.key);
    if (!m) continue;
    std::int64_t v = 0;
    if (!json::decode(*m, v) || !validForced(v)) return errorAnswer(400, std::string(k.key) + ": want 0 or 400-599");
  }
  json::Writer w;
  w.beginObject();
  for (const auto& k : knobs) {
    if (auto m = body->find(k.key)) {
      std::int64_t v = 0;
      (void)json::decode(*m, v);
      // The first pass has limited the value to 0 or 400-599, so the cast to int loses nothing.
      k.value.store(static_cast<int>(v));
      log_.info("mode set", {{"mode", k.key}, {"status", v}});
    }
    // Written for each knob whether or not the body named it, so posting an empty object reads the
    // current modes without changing them.
    w.key(k.key).num(k.value.load());
  }
  w.endObject();
  return ok(w);
}

HttpResponse Api::adminOutage(const HttpRequest& req) {
  auto body = objectBody(req);
  if (!body) return errorAnswer(400, body.error().text());
  std::int64_t ms = 0;
  auto m = body->find("ms");
  // The order matters: ms has a meaning only once the member was found and decoded. Both ends of
  // the range are accepted.
  if (!m || !json::decode(*m, ms) || ms < 1 || ms > kLongestOutageMs) {
    return errorAnswer(400, "\"ms\" must be 1 to 600000");
  }
  json::Writer w;
  w.beginObject().key("restart_in_ms").num(ms).endObject();
  HttpResponse r = ok(w);
  // The listener goes down only once this answer is out, or the caller would never see it.
  r.after = [this, ms] {
    // Runs after the handler has returned, so it works on its own copy of ms, and the Api object
    // must still exist by then. Without a session side the answer is the same but nothing goes
    // down.
    if (sessions_) sessions_->outage(std::chrono::milliseconds(ms));
  };
  return r;
}

}  // namespace ztv::demo
