// Helper availability probes.
#include "probe/probe.hpp"

#include <sys/stat.h>


namespace ztv::probe {

Probe::Probe(std::string name, std::string cmd, Duration timeout, Duration retry, CheckFn check,
             std::optional<Logger> log, Context parent)
    : Name(std::move(name)), Cmd(std::move(cmd)), Timeout(timeout), Retry(retry), Check(std::move(check)),
      Log(std::move(log)), life(parent.withCancel()) {}

Probe::~Probe() { life.cancel(); }

bool Probe::Value() {
  std::lock_guard lk(mu);
  if (ok || running) return ok;
  struct stat st{};
  if (!Cmd.empty() && ::stat(Cmd.c_str(), &st) != 0) return false;
  if (lastTry && std::chrono::steady_clock::now() - *lastTry < Retry) return false;
  // The attempt runs on the probe's own task, which the probe's end cancels and joins.
  if (auto started = attempts.spawn([this] { attempt(); }); !started) {
    lastTry = std::chrono::steady_clock::now();  // no thread to be had: try again after Retry
    return false;
  }
  running = true;
  return false;
}

void Probe::attempt() {
  auto ctx = life.withTimeout(Timeout);
  Done result = Check(ctx);
  ctx.cancel();
  std::lock_guard lk(mu);
  running = false;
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

Probe::CheckFn helperCheck(const HelperVerb& row, std::string program) {
  return [call = HelperCall::of(row, {}, std::nullopt, program)](const Context& ctx) -> Done {
    if (auto out = callHelper(ctx, call); !out) return fail(out.error());
    return {};
  };
}

}  // namespace ztv::probe
