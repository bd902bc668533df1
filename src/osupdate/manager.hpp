// The OS-update manager: the update status, refreshing the package lists and installing pending
// updates through the OS-update helper; keeps the last answer for status reports and lets only
// one installation run at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json_fwd.hpp"
#include "base/log.hpp"
#include "base/process_helper.hpp"
#include "helper/table.hpp"
#include "probe/probe.hpp"

namespace ztv::osupdate {

struct UpdateStatus {
  std::string Kernel;
  std::string OS;
  std::string Chromium;
  bool RebootRequired = false;
  std::int64_t Pending = 0;
  std::vector<std::string> Packages;
  std::int64_t LastCheck = 0;
  std::int64_t LastApply = 0;
  std::string LastResult;
  std::string LastMessage;
  bool Busy = false;
  std::int64_t CheckedAt = 0;  // when the agent received it (Unix seconds); 0 before the first
  bool operator==(const UpdateStatus&) const = default;
};

void encode(json::Writer& w, const UpdateStatus& s);

// The cause of the error of an installation run that the helper reports "failed".
extern const Error ErrRunFailed;  // "update run failed"

// The helper's key=value answer; unknown lines are skipped, numbers that do not parse are 0.
UpdateStatus ParseStatus(std::string_view text);

class PretendHelper;

class Manager {
 public:
  // helpers makes the privileged calls; its development stand-in gets this manager's pretend helper,
  // whose pretend installation takes devPause (tests shorten it). stop is the agent's stop context:
  // it also ends the probe's background attempts. cmd is the helper's path (tests point it
  // elsewhere).
  Manager(std::shared_ptr<Helpers> helpers, Logger log, Context stop, std::string cmd = std::string(helper::kOsUpdate),
          Duration devPause = std::chrono::seconds(2));

  Result<UpdateStatus> Status(const Context& ctx);
  Result<UpdateStatus> Check(const Context& ctx);
  // An installation run gives the helper's status. A run the helper reports "failed" is an error
  // that wraps ErrRunFailed; its status is still remembered, so Cached() gives it.
  Result<UpdateStatus> Apply(const Context& ctx);

  UpdateStatus Cached();
  bool Applying();
  bool Capable();
  bool WaitCapable(const Context& ctx);
  // The device has rebooted (the stand-in's pretend reboot clears its pretend need).
  void NoteRebooted();

  const std::string Cmd;
  const Logger Log;

 private:
  Result<UpdateStatus> run(const Context& ctx, const HelperVerb& row);

  std::shared_ptr<const Helpers> helpers;
  std::shared_ptr<PretendHelper> pretend;  // the stand-in's answers
  std::shared_ptr<probe::Probe> probe;
  std::mutex mu;  // guards last and applying
  UpdateStatus last;
  bool applying = false;
};

}  // namespace ztv::osupdate
