// The cost of the heartbeat's status report: StatusNow of a development-mode agent (so no helper
// runs), and the telemetry collection it is made of. vcgencmd and iw run only when installed and,
// for iw, when a wireless signal exists; their own time is bounded by the report's 5 s limit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/agent.hpp"
#include "telemetry/telemetry.hpp"

namespace {

// The agent's state directory, removed when the benchmark ends.
struct StateDir {
  std::string path;
  StateDir() {
    char tmpl[] = "/tmp/ztv-bench-status-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~StateDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

std::shared_ptr<ztv::agent::Agent> devAgent() {
  static StateDir dir;
  ztv::config::Config cfg = ztv::config::Defaults();
  cfg.StateDir = dir.path;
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
