// Helper availability probes.
#include "probe/probe.hpp"

#include <sys/stat.h>

#include <thread>


namespace ztv::probe {

Probe::Probe(std::string name, std::string cmd, Duration timeout, Duration retry, CheckFn check,
             std::optional<Logger> log, Context parent)
    : Name(std::move(name)), Cmd(std::move(cmd)), Timeout(timeout), Retry(retry), Check(std::move(check)),
      Log(std::move(log)), parent(std::move(parent)) {}

bool Probe::Value() {
  std::lock_guard lk(mu);
  if (ok || running) return ok;
  struct stat st{};
  if (!Cmd.empty() && ::stat(Cmd.c_str(), &st) != 0) return false;
  if (lastTry && std::chrono::steady_clock::now() - *lastTry < Retry) return false;
  running = true;
  // The attempt holds the probe by shared ownership, so it may outlive every caller.
  std::thread([self = shared_from_this()] { self->attempt(); }).detach();
  return false;
}

void Probe::attempt() {
  auto ctx = parent.withTimeout(Timeout);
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
