// Remote commands: each runs in a task of its own, within a small limit of concurrent commands
// (the vital ones within their own), and is answered through the session that was live when it
// arrived.
#include "agent/agent.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "diag/diag.hpp"

namespace ztv::agent {

using namespace std::chrono_literals;

namespace {

// One member of a command result and how it is written.
struct Member {
  std::string name;
  // Run only when object() writes the result, so members of quite different types can sit in one
  // list and be sorted before anything is written.
  std::function<void(json::Writer&)> write;
};

Member text(std::string name, std::string value) {
  // The closure owns the text, so a member may outlive the string it was made from.
  return {std::move(name), [value = std::move(value)](json::Writer& w) { w.str(value); }};
}
Member flag(std::string name, bool value) {
  return {std::move(name), [value](json::Writer& w) { w.boolean(value); }};
}
template <typename Record>
Member record(std::string name, Record value) {
  // Which encode runs is settled by the type of Record, so any record with such an overload can
  // become a member.
  return {std::move(name), [value = std::move(value)](json::Writer& w) { encode(w, value); }};
}

// Members in ascending name order, as every command result is written.
json::Raw object(std::vector<Member> members) {
  // Callers may therefore list members in any order, and failed() can append its own last:
  // "status" followed by "error" is written as "error", "status". Names should be unique within a
  // result, since duplicates are all written and std::sort gives equal names no fixed order.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  json::Writer w;
  w.beginObject();
  for (const auto& m : members) {
    w.key(m.name);
    m.write(w);
  }
  w.endObject();
  return {w.take()};
}

// The arguments of a command: lenient, so a missing or mistyped member stays empty and the
// command goes on with that value.
class Args {
 public:
  // A parse that fails is kept as the failed Result rather than reported; get() and record() then
  // return their empty values.
  explicit Args(const json::Raw& raw) : node_(raw.read()) {}
  template <typename T>
  T get(std::string_view key) const {
    // Value-initialised, so without usable arguments a string is empty and a bool is false: a
    // wifi.connect that leaves out "hidden" connects with hidden = false.
    T value{};
    if (node_) (void)json::Fields(*node_)(key, value).status();
    return value;
  }
  // The arguments as one record, decoded by the record's own table.
  template <typename Record>
  Record record() const {
    Record value{};
    // The outcome of decoding is ignored here as in get(), so the handler receives a record even
    // when the arguments held none.
    if (node_) (void)decode(*node_, value);
    return value;
  }

 private:
  Result<json::Document> node_;
};

// How one command answers, to the session it came through (none: the answer is dropped).
class Reply {
 public:
  Reply(std::shared_ptr<cloud::Session> session, std::string id) : session_(std::move(session)), id_(std::move(id)) {}
  void completed(std::vector<Member> members) { send("completed", object(std::move(members))); }
  void failed(const Error& err, std::vector<Member> more = {}) {
    // Added to whatever the caller passes, so a failure can carry further members, as os.apply
    // does with its status.
    more.push_back(text("error", err.text()));
    send("failed", object(std::move(more)));
  }
  // Image and log bundle go out through session calls of their own, not as a CommandResult; a
  // handler that sends one reports "failed" only when there is nothing to send.
  Done screenshot(std::string_view png) { return session_ ? session_->Screenshot(id_, png) : Done{}; }
  Done logs(const std::string& bundle) { return session_ ? session_->Logs(id_, bundle) : Done{}; }

 private:
  void send(const char* status, const json::Raw& result) {
    // A result that cannot be sent is given up: the command has run by then and is not repeated
    // for it.
    if (session_) (void)session_->CommandResult(id_, status, result);
  }
  std::shared_ptr<cloud::Session> session_;
  std::string id_;
};

std::string counted(const char* format, long long n) {
  // Room for the formats used here: the longest long long takes 20 characters and " updates
  // applied" 16, so 36 and the terminator fit. Anything longer would be cut by snprintf, not
  // overflow.
  char buf[64];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

using Handler = void (*)(Agent&, const Context&, const Args&, Reply&);

void reboot(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  // Answered first, because the reboot ends this process and its connection. The pause gives the
  // answer time to leave; if the context ends during it, sleep returns false and the reboot is not
  // requested.
  reply.completed({text("message", "device rebooting")});
  if (sleep(ctx, 500ms)) (void)a.system->Reboot(ctx);
}

void restartPlayer(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  // Sent before the restart so that the answer does not wait for the service manager, which may
  // hold the call for a while.
  reply.completed({text("message", "player restarting")});
  (void)a.system->RestartKiosk(ctx);
}

void refresh(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  if (auto done = a.player->Reload(ctx); !done) return reply.failed(done.error());
  reply.completed({text("message", "page reloaded")});
}

void identify(Agent& a, const Context& ctx, const Args& args, Reply& reply) {
  std::string name = args.get<std::string>("name");
  // displayName() itself falls back to the configured host name when the store has no name.
  if (name.empty()) name = a.displayName();
  // The name is put on the local view as well as on the player; handleCommand arranges its removal
  // from the view once this handler has returned.
  a.local->Set([&](local::View& v) { v.Identify = name; });
  (void)a.player->Identify(ctx, name, a.timing.identifyFor);
  reply.completed({text("message", "showing name for 10s")});
}

void screenshot(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  auto png = a.player->Screenshot(ctx);
  if (!png) return reply.failed(png.error());
  (void)reply.screenshot(*png);
}

void diagnostics(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  std::string bundle = diag::Collect(ctx, a.diagOptions());
  // By now the session may be unable to carry anything, so a bundle that fails to send is logged
  // and not answered with a further message.
  if (auto sent = reply.logs(bundle); !sent) a.log.warn("diagnostics: send", {{"err", sent.error()}});
}

void updateAgent(Agent& a, const Context& ctx, const Args& args, Reply& reply) {
  // The updater is optional, and this check must stay ahead of the first use of the pointer.
  if (!a.updater) return reply.failed(Error("updates not configured"));
  update::DownloadThrough downloader(*a.cloud);
  auto manifest = args.record<update::Manifest>();
  if (auto done = a.updater->Command(ctx, downloader, manifest, a.config.UpdateManifestURL); !done) {
    return reply.failed(done.error());
  }
  // Must precede the restart, which ends the process that would send it.
  reply.completed({text("message", "updated; restarting agent")});
  if (sleep(ctx, 500ms)) (void)a.system->RestartAgent(ctx);
}

void osApply(Agent& a, const Context& ctx, const Args& args, Reply& reply) {
  // Counted just before the run: the cached status may be hours old, or not there yet on a fresh
  // agent. Should the helper not answer, the cached count is the best there is.
  auto fresh = a.osUpdates->Status(ctx);
  // The count before the run serves only the fallback message: 12 pending before and 2 after gives
  // "10 updates applied".
  std::int64_t before = fresh ? fresh->Pending : a.osUpdates->Cached().Pending;
  auto applied = a.osUpdates->Apply(ctx);
  if (!applied) {
    // A run the helper reports failed still has its status to show; no run has none.
    bool ran = is(applied.error(), osupdate::ErrRunFailed);
    return reply.failed(applied.error(), {record("status", ran ? a.osUpdates->Cached() : osupdate::UpdateStatus{})});
  }
  const osupdate::UpdateStatus& status = *applied;
  // Both are needed: the system asks for a reboot and the command allows one. Otherwise the
  // message only says that a reboot is required.
  bool rebooting = status.RebootRequired && args.get<std::string>("reboot") == "if_needed";
  std::string message = !status.LastMessage.empty() ? status.LastMessage
                                                    : counted("%lld updates applied", before - status.Pending);
  if (rebooting) {
    message += "; rebooting";
  } else if (status.RebootRequired) {
    message += "; reboot required";
  }
  reply.completed({record("status", status), text("message", message), flag("rebooting", rebooting)});
  // As in reboot(), the answer gets a head start, and a context that ends during the wait leaves
  // the device running with no reboot noted.
  if (!rebooting || !sleep(ctx, 1s)) return;
  // Noted before the call, since nothing after a successful reboot request can be relied on to
  // run.
  a.osUpdates->NoteRebooted();
  (void)a.system->Reboot(ctx);
}

void osCheck(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  auto status = a.osUpdates->Check(ctx);
  if (!status) return reply.failed(status.error());
  reply.completed({record("status", *status), text("message", counted("%lld updates pending", status->Pending))});
}

void osStatus(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  auto status = a.osUpdates->Status(ctx);
  if (!status) return reply.failed(status.error());
  reply.completed({record("status", *status)});
}

void wifiScan(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  auto networks = a.wifi->Scan(ctx);
  if (!networks) return reply.failed(networks.error());
  // A copy that the closure below captures by value, so the writer does not depend on the scan's
  // Result.
  auto list = *networks;
  reply.completed({{"networks", [list](json::Writer& w) { wifi::encodeNetworks(w, list); }},
                   text("message", counted("%lld networks found", static_cast<long long>(list.size())))});
}

void wifiConnect(Agent& a, const Context& ctx, const Args& args, Reply& reply) {
  auto ssid = args.get<std::string>("ssid");
  auto status = a.wifi->Connect(ctx, ssid, args.get<std::string>("psk"), args.get<bool>("hidden"));
  if (!status) return reply.failed(status.error());
  // The message names the network only; the passphrase is not put into it.
  reply.completed({record("status", *status), text("message", "joined " + ssid)});
}

void wifiForget(Agent& a, const Context& ctx, const Args& args, Reply& reply) {
  auto ssid = args.get<std::string>("ssid");
  if (auto done = a.wifi->Forget(ctx, ssid); !done) return reply.failed(done.error());
  reply.completed({text("message", "forgot " + ssid)});
}

void wifiStatus(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  auto status = a.wifi->Status(ctx);
  if (!status) return reply.failed(status.error());
  reply.completed({record("status", *status)});
}

// The SSH commands differ only in the call and the message.
void sshAnswer(Reply& reply, const Result<sshaccess::AccessStatus>& status, std::string message) {
  if (!status) return reply.failed(status.error());
  std::vector<Member> members{record("status", *status)};
  // ssh.status passes an empty message, and its result then has no "message" member at all.
  if (!message.empty()) members.push_back(text("message", std::move(message)));
  reply.completed(std::move(members));
}

void sshEnable(Agent& a, const Context& ctx, const Args& args, Reply& reply) {
  auto status = a.ssh->Enable(ctx, args.get<std::string>("public_key"));
  // User may be read only from a successful status; on failure the text is unused, because
  // sshAnswer reports the error instead.
  sshAnswer(reply, status, status ? "ssh enabled for " + status->User : "");
}
void sshDisable(Agent& a, const Context& ctx, const Args&, Reply& reply) {
  sshAnswer(reply, a.ssh->Disable(ctx), "ssh disabled");
}
void sshRemove(Agent& a, const Context& ctx, const Args& args, Reply& reply) {
  sshAnswer(reply, a.ssh->Remove(ctx, args.get<std::string>("fingerprint")), "ssh key removed");
}
void sshStatus(Agent& a, const Context& ctx, const Args&, Reply& reply) { sshAnswer(reply, a.ssh->Status(ctx), ""); }

const std::map<std::string, Handler, std::less<>>& handlers() {
  // Built on the first call, which the language makes thread-safe, and constant from then on, so
  // concurrent command tasks read it without a lock. A new command needs its handler and a row
  // here.
  static const std::map<std::string, Handler, std::less<>> table{
      {"reboot", reboot},         {"refresh", refresh},         {"identify", identify},
      {"os.apply", osApply},      {"os.check", osCheck},        {"os.status", osStatus},
      {"wifi.scan", wifiScan},    {"wifi.connect", wifiConnect}, {"wifi.forget", wifiForget},
      {"wifi.status", wifiStatus}, {"ssh.enable", sshEnable},   {"ssh.disable", sshDisable},
      {"ssh.remove", sshRemove},  {"ssh.status", sshStatus},    {"screenshot", screenshot},
      {"diagnostics", diagnostics}, {"update_agent", updateAgent}, {"restart_player", restartPlayer},
  };
  return table;
}

}  // namespace

std::shared_ptr<cloud::Session> Agent::currentSession() const {
  std::lock_guard lock(mutex_);
  // The returned copy shares ownership, so the session object stays alive for a running command
  // even if the agent moves on to another one.
  return session_;
}

Tasks& Agent::commandSlots(std::string_view type) {
  auto vital = vitalCommandTasks.find(type);
  return vital != vitalCommandTasks.end() ? vital->second : commandTasks;
}

void Agent::OnCommand(const wire::Command& command) {
  auto session = currentSession();
  // The task captures the command by value and a shared pointer to the agent, because both must
  // outlive this call.
  auto started = commandSlots(command.Type).spawn([self = shared_from_this(), command, session] {
    self->handleCommand(command, session);
  });
  if (started) return;
  // Refused, not dropped: the control plane learns at once that this command did not run.
  Error err = Error::wrap("command not started", started.error());
  log.warn("command", {{"type", command.Type}, {"id", command.ID}, {"err", err}});
  Reply(session, command.ID).failed(err);
}

void Agent::handleCommand(const wire::Command& command, const std::shared_ptr<cloud::Session>& session) {
  // One limit covers the whole handler, its pauses before a reboot or restart included, and a stop
  // of the agent ends it early.
  auto ctx = stop.withTimeout(timing.commandLimit);
  log.info("command", {{"type", command.Type}, {"id", command.ID}});
  Reply reply(session, command.ID);
  auto found = handlers().find(command.Type);
  if (found == handlers().end()) {
    reply.failed(Error("unknown command " + command.Type));
  } else {
    found->second(*this, ctx, Args(command.Args), reply);
  }
  ctx.cancel();
  // The overlay ends by a timer after the command itself, so a later identify's name is cleared early.
  if (command.Type == "identify") endIdentifyLater();
}

void Agent::endIdentifyLater() {
  {
    std::lock_guard lock(identifyMutex_);
    // Saturating, so a very long identifyFor cannot overflow into a time already past.
    SteadyTime end = saturatingAdd(std::chrono::steady_clock::now(), timing.identifyFor);
    // Kept in ascending order so that the front is the next end due. Equal times are kept too, one
    // entry for each identify.
    identifyEnds_.insert(std::upper_bound(identifyEnds_.begin(), identifyEnds_.end(), end), end);
    if (identifyTimer_) return;
    // Set under the same lock as the insertion, so two identifies at once start a single timer
    // task, which serves the ends of both.
    identifyTimer_ = true;
  }
  if (auto started = tasks.spawn([self = shared_from_this()] { self->clearIdentifyOverlays(); }); !started) {
    log.error("start task", {{"task", "identify timer"}, {"err", started.error()}});
    std::lock_guard lock(identifyMutex_);
    identifyTimer_ = false;  // the next identify tries again
  }
}

void Agent::clearIdentifyOverlays() {
  for (;;) {
    SteadyTime next;
    {
      std::lock_guard lock(identifyMutex_);
      if (identifyEnds_.empty()) {
        // Cleared under the lock that saw the list empty: an identify arriving now either had its
        // end seen here or finds the flag down and starts a new timer.
        identifyTimer_ = false;
        return;
      }
      next = identifyEnds_.front();
    }
    // True means the agent is stopping, not that the time has come; the remaining ends are dropped
    // and the view is left as it is.
    if (stop.waitUntil(next)) {
      std::lock_guard lock(identifyMutex_);
      identifyEnds_.clear();
      identifyTimer_ = false;
      return;
    }
    {
      std::lock_guard lock(identifyMutex_);
      identifyEnds_.pop_front();
    }
    // Clears whatever name is showing. With identifyFor at 10 s, identifies at 0 s and 4 s clear
    // the view at 10 s and 14 s, so the second name is gone after 6 s. Done after identifyMutex_
    // is released, so the two locks are not nested.
    local->Set([](local::View& v) { v.Identify.clear(); });
  }
}

}  // namespace ztv::agent
