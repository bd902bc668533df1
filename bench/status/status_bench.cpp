// The cost of the heartbeat's status report: StatusNow of a development-mode agent (so no helper
// runs), and the telemetry collection it is made of. vcgencmd and iw run only when installed and,
// for iw, when a wireless signal exists; their own time is bounded by the report's 5 s limit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "agent/agent.hpp"
#include "telemetry/telemetry.hpp"

namespace {

std::shared_ptr<ztv::agent::Agent> devAgent() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/ztv-bench-status-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  ztv::config::Config cfg = ztv::config::Defaults();
  cfg.StateDir = dir;
  cfg.Dev = true;
  return ztv::agent::buildAgent(cfg, ztv::Logger([](std::string_view) {}), ztv::Context::background().withCancel());
}

void StatusNow(benchmark::State& state) {
  auto agent = devAgent();
  for (auto _ : state) benchmark::DoNotOptimize(agent->StatusNow());
}
BENCHMARK(StatusNow)->Unit(benchmark::kMicrosecond);

void Collect(benchmark::State& state) {
  auto ctx = ztv::Context::background();
  for (auto _ : state) benchmark::DoNotOptimize(ztv::telemetry::Collect(ctx, "/tmp"));
}
BENCHMARK(Collect)->Unit(benchmark::kMicrosecond);

void Hardware(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ztv::telemetry::Hardware());
}
BENCHMARK(Hardware)->Unit(benchmark::kMicrosecond);

}  // namespace
