// Helper availability probes.
#include "probe/probe.hpp"

#include <sys/stat.h>


namespace ztv::probe {

// Runs a check on a background task and remembers its outcome, so that asking for the answer does
// not wait for the check. Value decides under `mu` whether an attempt is due and spawns it;
// attempt runs the check without the lock and takes it only to record the outcome; Wait polls
// Value. helperProbe builds the check with helperCheck and marks a helper as usable from the start
// when the back-end answers for it.
Probe::Probe(std::string name, std::string cmd, Duration timeout, Duration retry, CheckFn check,
             std::optional<Logger> log, Context parent, bool usable)
    : Name(std::move(name)), Cmd(std::move(cmd)), Timeout(timeout), Retry(retry), Check(std::move(check)),
      Log(std::move(log)), life(parent.withCancel()), ok(usable) {}

Probe::~Probe() { life.cancel(); }

bool Probe::Value() {
  std::lock_guard lk(mu);
  if (ok || running) return ok;
  struct stat st{};
  // A missing program does not count as a try: `lastTry` stays as it was, so its absence adds no
  // Retry delay.
  if (!Cmd.empty() && ::stat(Cmd.c_str(), &st) != 0) return false;
  if (lastTry && std::chrono::steady_clock::now() - *lastTry < Retry) return false;
  // The attempt runs on the probe's own task, which the probe's end cancels and joins.
  if (auto started = attempts.spawn([this] { attempt(); }); !started) {
    lastTry = std::chrono::steady_clock::now();  // no thread to be had: try again after Retry
    return false;
  }
  // Still under `mu`, which attempt needs to clear the flag, so even an attempt that ends at once
  // clears it after this line.
  running = true;
  return false;
}

void Probe::attempt() {
  auto ctx = life.withTimeout(Timeout);
  Done result = Check(ctx);
  ctx.cancel();
  std::lock_guard lk(mu);
  running = false;
  // Retry counts from the end of an attempt: one that fails after 30s with a Retry of 60s is
  // followed by the next after 90s at the earliest.
  lastTry = std::chrono::steady_clock::now();
  if (!result) {
    ++fails;
    if (Log && (fails == 1 || fails % 10 == 0)) {
      Log->warn(Name + " not usable yet; will retry",
                {{"err", result.error()}, {"retry_in", Retry}, {"failures", fails}});
    }
    return;
  }
  ok = true;
  if (fails > 0 && Log) Log->info(Name + " available", {{"after_failures", fails}});
}

bool Probe::Wait(const Context& ctx, Duration every) {
  for (;;) {
    if (Value()) return true;
    if (!sleep(ctx, every)) return false;
  }
}

Probe::CheckFn helperCheck(std::shared_ptr<const Helpers> helpers, const HelperVerb& row, std::string program) {
  return [helpers = std::move(helpers), call = HelperCall::of(row, {}, std::nullopt, program)](const Context& ctx) -> Done {
    if (auto out = helpers->call(ctx, call); !out) return fail(out.error());
    return {};
  };
}

std::shared_ptr<Probe> helperProbe(std::string name, std::shared_ptr<const Helpers> helpers, const HelperVerb& row,
                                   std::string program, Duration timeout, Duration retry, std::optional<Logger> log,
                                   Context parent) {
  if (program.empty()) program = row.program;
  // Asked before `helpers` is moved into the check below.
  bool usable = helpers->answersFor(program);
  auto check = helperCheck(std::move(helpers), row, program);
  return std::make_shared<Probe>(std::move(name), std::move(program), timeout, retry, std::move(check), std::move(log),
                                 std::move(parent), usable);
}

}  // namespace ztv::probe
