// The OS-update manager: helper calls, the parser of the helper's key=value answer, the cached
// status, the one-installation-at-a-time rule and the pretend updates of development mode.
#include "osupdate/manager.hpp"


#include "base/process_helper.hpp"
#include "base/strings.hpp"

namespace ztv::osupdate {

using namespace std::chrono_literals;

namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void encode(json::Writer& w, const Status& s) {
  w.beginObject();
  w.field("kernel", s.Kernel).field("os", s.OS).fieldOmit("chromium", s.Chromium);
  w.field("reboot_required", s.RebootRequired).field("pending", s.Pending).fieldOmit("packages", s.Packages);
  w.fieldOmit("last_check", s.LastCheck).fieldOmit("last_apply", s.LastApply).fieldOmit("last_result", s.LastResult);
  w.fieldOmit("last_message", s.LastMessage).field("busy", s.Busy).fieldOmit("checked_at", s.CheckedAt);
  w.endObject();
}

Status ParseStatus(std::string_view text) {
  Status st;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "kernel") st.Kernel = value;
    else if (key == "os") st.OS = value;
    else if (key == "chromium") st.Chromium = value;
    else if (key == "last_result") st.LastResult = value;
    else if (key == "last_message") st.LastMessage = value;
    else if (key == "pending") st.Pending = integerOrZero(value);
    else if (key == "last_check") st.LastCheck = integerOrZero(value);
    else if (key == "last_apply") st.LastApply = integerOrZero(value);
    else if (key == "busy") st.Busy = value == "1";
    else if (key == "reboot_required") st.RebootRequired = value == "1";
    else if (key == "packages") {
      if (auto list = splitWords(value); !list.empty()) st.Packages.assign(list.begin(), list.end());
    }
  }
  if (st.Pending == 0 && !st.Packages.empty()) st.Pending = static_cast<std::int64_t>(st.Packages.size());
  return st;
}

Manager::Manager(bool dev, Logger log, Context stop, std::string cmd, Duration devPause)
    : Dev(dev), Cmd(std::move(cmd)), Log(std::move(log)), devPause(devPause), devPending(dev ? 3 : 0) {
  probe = std::make_shared<probe::Probe>("os-update helper", Cmd, 120s, 120s,
                                         probe::helperCheck(Cmd, {"status"}, 120s), Log, std::move(stop));
}

bool Manager::Capable() { return Dev || probe->Value(); }

bool Manager::WaitCapable(const Context& ctx) { return Dev || probe->Wait(ctx, 60s); }

Status Manager::Cached() {
  std::lock_guard lk(mu);
  return last;
}

bool Manager::Applying() {
  std::lock_guard lk(mu);
  return applying;
}

void Manager::NoteRebooted() {
  if (!Dev) return;
  std::lock_guard lk(mu);
  devReboot = false;
}

Result<std::string> Manager::run(const Context& ctx, Duration timeout, std::vector<std::string> args) const {
  return callHelper(ctx, HelperCall{.program = Cmd, .args = std::move(args), .timeout = timeout});
}

Status Manager::remember(osupdate::Status status) {
  status.CheckedAt = unixNow();
  std::lock_guard lk(mu);
  last = status;
  return status;
}

Status Manager::devStatus() {
  static const char* names[] = {"openssl", "libssl3", "chromium", "linux-image-rpi-v8", "curl"};
  std::lock_guard lk(mu);
  osupdate::Status st{.Kernel = "6.6.31+rpt-rpi-v8", .OS = "Debian GNU/Linux 12 (bookworm)", .Chromium = "128.0.6613.137",
                      .RebootRequired = devReboot, .Pending = devPending, .LastApply = devApplied,
                      .LastResult = devApplied > 0 ? "ok" : ""};
  for (std::int64_t i = 0; i < devPending && i < 5; ++i) st.Packages.emplace_back(names[i]);
  return st;
}

Result<Status> Manager::Status(const Context& ctx) {
  if (Dev) return remember(devStatus());
  auto out = run(ctx, 360s, {"status"});
  if (!out) return fail(out.error());
  return remember(ParseStatus(*out));
}

Result<Status> Manager::Check(const Context& ctx) {
  if (Dev) {
    Log.info("dev: would run apt-get update");
    return remember(devStatus());
  }
  auto out = run(ctx, 900s, {"check"});
  if (!out) return fail(out.error());
  return remember(ParseStatus(*out));
}

Manager::Applied Manager::Apply(const Context& ctx) {
  {
    std::lock_guard lk(mu);
    if (applying) return {{}, Error("an update run is already in progress")};
    applying = true;
  }
  struct Clear {
    Manager& m;
    ~Clear() {
      std::lock_guard lk(m.mu);
      m.applying = false;
    }
  } clear{*this};

  if (Dev) {
    std::int64_t pending;
    {
      std::lock_guard lk(mu);
      pending = devPending;
    }
    Log.info("dev: would apply OS updates", {{"pending", pending}});
    sleep(ctx, devPause);
    {
      std::lock_guard lk(mu);
      devReboot = devPending >= 3;
      devPending = 0;
      devApplied = unixNow();
    }
    return {remember(devStatus()), Error()};
  }
  auto out = run(ctx, 2700s, {"apply"});
  if (!out) return {{}, out.error()};
  osupdate::Status st = remember(ParseStatus(*out));
  if (st.LastResult == "failed") {
    std::string message = st.LastMessage.empty()
                              ? "unattended-upgrade failed; see /var/log/unattended-upgrades/zentrova-last.log"
                              : st.LastMessage;
    return {st, Error(message)};
  }
  return {st, Error()};
}

}  // namespace ztv::osupdate
