// Whether a privileged helper is usable: one background attempt at a time, a success kept for
// good, failed attempts paced by a retry period.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/process_helper.hpp"
#include "base/tasks.hpp"

namespace ztv::probe {

class Probe {
 public:
  using CheckFn = std::function<Done(const Context&)>;
  // Attempts run under a context of their own derived from `parent` (the agent's stop context),
  // so that a stop kills a helper in flight while no caller of Value ever waits for one.
  // A probe that is usable from the start never tries.
  Probe(std::string name, std::string cmd, Duration timeout, Duration retry, CheckFn check,
        std::optional<Logger> log, Context parent, bool usable = false);
  // Cancels an attempt in flight and waits for it.
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The current answer; starts an attempt in the background when one is due. Never waits.
  bool Value();
  // Blocks until the helper is usable (true) or the context ends (false), asking every `every`.
  bool Wait(const Context& ctx, Duration every);

  const std::string Name;
  const std::string Cmd;
  const Duration Timeout;
  const Duration Retry;

 private:
  void attempt();

  CheckFn Check;
  std::optional<Logger> Log;
  Context life;  // derived from parent; ended with the probe
  std::mutex mu;
  bool ok = false;
  bool running = false;
  std::optional<std::chrono::steady_clock::time_point> lastTry;
  long fails = 0;
  Tasks attempts;  // last: the attempt is joined before the fields it uses go (one at a time by `running`)
};

// The check of a helper: the call of `row` through helpers (program, when given, in place of the
// row's own) under the attempt's context; success is exit status 0, what the helper prints is
// ignored.
Probe::CheckFn helperCheck(std::shared_ptr<const Helpers> helpers, const HelperVerb& row, std::string program = {});

// The probe of a helper whose check is helperCheck. A helper the back-end answers for itself (a
// pretend helper of the development stand-in) is usable from the start: nothing is tried.
std::shared_ptr<Probe> helperProbe(std::string name, std::shared_ptr<const Helpers> helpers, const HelperVerb& row,
                                   std::string program, Duration timeout, Duration retry, std::optional<Logger> log,
                                   Context parent);

}  // namespace ztv::probe
