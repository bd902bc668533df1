// One telemetry collection: every reader in turn, the two tools bounded by the caller's context.
#include "telemetry/telemetry.hpp"

namespace ztv::telemetry {

wire::Telemetry Collect(const Context& ctx, const std::string& dir, const std::string& root, CpuSampler& cpu) {
  wire::Telemetry t;
  t.CPUTempC = cpuTemp(root);
  t.CPUPercent = cpuPercent(root, cpu);
  std::tie(t.MemUsedMB, t.MemTotalMB) = meminfo(root);
  std::tie(t.DiskUsedGB, t.DiskTotalGB) = disk(dir);
  t.UptimeS = uptime(root);
  t.Throttled = throttled(ctx);
  std::tie(t.HDMIConnected, t.HDMIMode) = hdmi(root);
  auto net = network(root);
  t.IP = net.ip;
  t.Ethernet = net.wired;
  t.IPPrefix = net.prefix;
  t.Gateway = net.gateway;
  t.Iface = net.iface;
  std::tie(t.WifiSSID, t.WifiRSSIDBm) = wifi(ctx, root);
  return t;
}

wire::Telemetry Collect(const Context& ctx, const std::string& dir) {
  // Process-wide: a hello of a new session and a heartbeat of a dying one share one sample.
  static CpuSampler* sampler = new CpuSampler();
  return Collect(ctx, dir, "", *sampler);
}

}  // namespace ztv::telemetry
