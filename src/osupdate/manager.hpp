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
#include "base/json.hpp"
#include "base/log.hpp"
#include "probe/probe.hpp"

namespace ztv::osupdate {

struct Status {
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
  bool operator==(const Status&) const = default;
};

void encode(json::Writer& w, const Status& s);

// The helper's key=value answer; unknown lines are skipped, numbers that do not parse are 0.
Status ParseStatus(std::string_view text);

class Manager {
 public:
  // stop is the agent's stop context: it also ends the probe's background attempts. devPause is
  // the pretend installation's length in development mode (tests shorten it).
  // cmd is the helper's path (tests point it elsewhere).
  Manager(bool dev, Logger log, Context stop,
          std::string cmd = "/usr/local/bin/zentrova-os-update", Duration devPause = std::chrono::seconds(2));

  Result<osupdate::Status> Status(const Context& ctx);
  Result<osupdate::Status> Check(const Context& ctx);
  // An installation run gives a status and an error: an empty status with the error of a helper
  // failure, or the helper's status together with an error when it reports the run "failed".
  struct Applied {
    osupdate::Status status;
    Error error;
  };
  Applied Apply(const Context& ctx);

  osupdate::Status Cached();
  bool Applying();
  bool Capable();
  bool WaitCapable(const Context& ctx);
  void NoteRebooted();

  const bool Dev;
  const std::string Cmd;
  const Logger Log;

 private:
  Result<std::string> run(const Context& ctx, Duration timeout, std::vector<std::string> args) const;
  osupdate::Status remember(osupdate::Status status);
  osupdate::Status devStatus();

  std::shared_ptr<probe::Probe> probe;
  Duration devPause;
  std::mutex mu;  // guards last, applying and the pretend state of development mode
  osupdate::Status last;
  bool applying = false;
  std::int64_t devPending = 0;
  bool devReboot = false;
  std::int64_t devApplied = 0;
};

}  // namespace ztv::osupdate
