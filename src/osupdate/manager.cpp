// The OS-update manager: helper calls, the parser of the helper's key=value answer, the cached
// status, the one-installation-at-a-time rule and the pretend updates of development mode.
#include "osupdate/manager.hpp"

#include <mutex>


#include "base/json_table.hpp"
#include "base/process_helper.hpp"
#include "base/strings.hpp"
#include "helper/answer.hpp"

namespace ztv::osupdate {

using namespace std::chrono_literals;

// Runs OS updates through a helper program and keeps the last status it reported. Status, Check
// and Apply share one path, run, which calls the helper with a verb, parses its key=value text and
// stores the result that Cached hands out. Apply adds a flag that refuses a second run while one
// is going, and turns a reported failure into an error. For development mode the constructor
// registers a pretend helper that answers in the same text form, so its replies can go through the
// same parser.
const Error ErrRunFailed("update run failed");

namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {

// The keys match those ParseStatus reads, except checked_at: that one is not taken from the
// helper's answer but filled in by run.
constexpr auto kStatus = json::table(
    json::field("kernel", &UpdateStatus::Kernel), json::field("os", &UpdateStatus::OS),
    json::fieldOmit("chromium", &UpdateStatus::Chromium), json::field("reboot_required", &UpdateStatus::RebootRequired),
    json::field("pending", &UpdateStatus::Pending), json::fieldOmit("packages", &UpdateStatus::Packages),
    json::fieldOmit("last_check", &UpdateStatus::LastCheck), json::fieldOmit("last_apply", &UpdateStatus::LastApply),
    json::fieldOmit("last_result", &UpdateStatus::LastResult),
    json::fieldOmit("last_message", &UpdateStatus::LastMessage), json::field("busy", &UpdateStatus::Busy),
    json::fieldOmit("checked_at", &UpdateStatus::CheckedAt));

}  // namespace

void encode(json::Writer& w, const UpdateStatus& s) { json::encodeRecord(w, s, kStatus); }

// Unknown keys are ignored, and a key that is absent leaves its field as UpdateStatus initialises
// it. The two flags are true only for exactly "1"; "true" or "yes" reads as false.
UpdateStatus ParseStatus(std::string_view text) {
  UpdateStatus st;
  helper::forEachPair(text, helper::LineTrim::none, [&](std::string_view key, std::string_view value) {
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
  });
  // A package list without a count, or with a count of 0, supplies the count itself:
  // "packages=curl openssl" alone gives Pending 2. A nonzero count is kept even if the list has
  // another length.
  if (st.Pending == 0 && !st.Packages.empty()) st.Pending = static_cast<std::int64_t>(st.Packages.size());
  return st;
}

// The OS-update helper of development mode: three pending updates, an installation that takes
// devPause and leaves a reboot required, answered in the helper's key=value form.
class PretendHelper {
 public:
  PretendHelper(Logger log, Duration pause) : log_(std::move(log)), pause_(pause) {}

  Result<std::string> answer(const Context& ctx, const HelperCall& call) {
    // The verb must be present: at() throws on an empty argument list. Verbs other than check and
    // apply simply get the current status text.
    const std::string& verb = call.args.at(0);
    if (verb == "check") log_.info("dev: would run apt-get update");
    if (verb == "apply") {
      log_.info("dev: would apply OS updates", {{"pending", pending()}});
      // The pause is spent without mu_, so other calls can still be answered during the pretend
      // installation.
      sleep(ctx, pause_);
      std::lock_guard lk(mu_);
      // Must be read before pending_ is cleared: the initial 3 pending updates give true here.
      reboot_ = pending_ >= 3;
      pending_ = 0;
      applied_ = unixNow();
    }
    return statusText();
  }

  void rebooted() {
    std::lock_guard lk(mu_);
    reboot_ = false;
  }

 private:
  std::int64_t pending() {
    std::lock_guard lk(mu_);
    return pending_;
  }
  // Takes mu_ itself, and the mutex is not recursive, so callers must have released it; answer's
  // lock ends with its if block.
  std::string statusText() {
    static const char* names[] = {"openssl", "libssl3", "chromium", "linux-image-rpi-v8", "curl"};
    std::lock_guard lk(mu_);
    std::string text = "kernel=6.6.31+rpt-rpi-v8\nos=Debian GNU/Linux 12 (bookworm)\nchromium=128.0.6613.137\n";
    text += std::string("reboot_required=") + (reboot_ ? "1" : "0") + "\npending=" + std::to_string(pending_) + "\n";
    text += "last_apply=" + std::to_string(applied_) + "\n";
    if (applied_ > 0) text += "last_result=ok\n";
    text += "packages=";
    // The bound of 5 is the size of names. With pending_ at 3 the line reads "packages=openssl
    // libssl3 chromium"; at 0 it stays empty and parses to no packages.
    for (std::int64_t i = 0; i < pending_ && i < 5; ++i) text += std::string(i > 0 ? " " : "") + names[i];
    return text + "\n";
  }

  Logger log_;
  Duration pause_;
  std::mutex mu_;
  std::int64_t pending_ = 3;
  bool reboot_ = false;
  std::int64_t applied_ = 0;
};

Manager::Manager(std::shared_ptr<Helpers> calls, Logger log, Context stop, std::string cmd, Duration devPause)
    : Cmd(std::move(cmd)), Log(std::move(log)), helpers(calls), pretend(std::make_shared<PretendHelper>(Log, devPause)) {
  // The callback holds its own shared_ptr, so the pretend helper stays alive for as long as the
  // callback does, even past this Manager.
  calls->pretend(Cmd, [p = pretend](const Context& ctx, const HelperCall& call) { return p->answer(ctx, call); });
  probe = probe::helperProbe("os-update helper", helpers, helper::kOsUsable, Cmd, 120s, 120s, Log, std::move(stop));
}

bool Manager::Capable() { return probe->Value(); }

bool Manager::WaitCapable(const Context& ctx) { return probe->Wait(ctx, 60s); }

UpdateStatus Manager::Cached() {
  std::lock_guard lk(mu);
  return last;
}

bool Manager::Applying() {
  std::lock_guard lk(mu);
  return applying;
}

// Clears only the pretend helper's reboot flag; Cached keeps its old answer until the next
// successful run.
void Manager::NoteRebooted() { pretend->rebooted(); }

// The helper's answer, remembered with the time it came.
Result<UpdateStatus> Manager::run(const Context& ctx, const HelperVerb& row) {
  auto out = helpers->call(ctx, HelperCall::of(row, {}, std::nullopt, Cmd));
  // A failed call leaves last untouched, so Cached still returns the previous answer.
  if (!out) return fail(out.error());
  UpdateStatus status = ParseStatus(*out);
  status.CheckedAt = unixNow();
  // Locked only to store the result, so Cached and Applying do not wait for a slow helper call.
  std::lock_guard lk(mu);
  last = status;
  return status;
}

Result<UpdateStatus> Manager::Status(const Context& ctx) { return run(ctx, helper::kOsStatus); }

Result<UpdateStatus> Manager::Check(const Context& ctx) { return run(ctx, helper::kOsCheck); }

Result<UpdateStatus> Manager::Apply(const Context& ctx) {
  {
    // The lock covers just the test and set of the flag. It has to be released before run, which
    // locks mu again.
    std::lock_guard lk(mu);
    if (applying) return fail("an update run is already in progress");
    applying = true;
  }
  // Resets the flag on every way out from here on. It is created after the refusal above, so a
  // refused call cannot clear the flag of the run in progress.
  struct Clear {
    Manager& m;
    ~Clear() {
      std::lock_guard lk(m.mu);
      m.applying = false;
    }
  } clear{*this};

  auto st = run(ctx, helper::kOsApply);
  // The helper can answer normally and still report last_result=failed. That becomes an error
  // carrying ErrRunFailed, while the parsed status is already in the cache; an error from the call
  // itself is returned unchanged.
  if (!st || st->LastResult != "failed") return st;
  std::string message = st->LastMessage.empty()
                            ? "unattended-upgrade failed; see /var/log/unattended-upgrades/zentrova-last.log"
                            : st->LastMessage;
  return fail(Error(std::move(message), ErrRunFailed));
}

}  // namespace ztv::osupdate
