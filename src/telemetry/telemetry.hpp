// Measurements of the board for every hello and heartbeat, from the kernel's files under /proc and
// /sys and two optional tools. Every reader is forgiving: whatever is missing, unreadable or
// malformed gives zero values, never an error. Readers take the file-system root ("" for the real
// one) so tests can feed fixture trees.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "wire/records.hpp"

namespace ztv::telemetry {

wire::Hardware Hardware(const std::string& root = "");

// The previous sample of /proc/stat, so a percentage covers the time since the last call.
class CpuSampler {
 public:
  double sample(std::string_view statText, bool readable);

 private:
  std::mutex mu;
  double prevIdle = 0, prevTotal = 0, last = 0;
};

// Fills the measured fields of a record; root "" reads the real board with the process-wide sampler.
wire::Telemetry Collect(const Context& ctx, const std::string& dir);
wire::Telemetry Collect(const Context& ctx, const std::string& dir, const std::string& root, CpuSampler& cpu);

// The readers, in the order Collect calls them.
double cpuTemp(const std::string& root);
double cpuPercent(const std::string& root, CpuSampler& cpu);
std::pair<std::int64_t, std::int64_t> meminfo(const std::string& root);  // used, total MiB
std::pair<std::int64_t, std::int64_t> meminfoFromText(std::string_view text);
// MemTotal and MemAvailable of /proc/meminfo in KiB, each 0 when missing or not a plain count;
// the memory-pressure care reads them on its own rhythm.
struct Memory {
  std::uint64_t totalKiB = 0, availableKiB = 0;
  bool operator==(const Memory&) const = default;
};
Memory memory(const std::string& root);
Memory memoryFromText(std::string_view text);
std::pair<double, double> disk(const std::string& dir);                  // used, total 10^9 bytes
std::pair<double, double> diskFromStats(std::uint64_t blocks, std::uint64_t available, std::uint64_t blockSize);
std::int64_t uptime(const std::string& root);
bool throttled(const Context& ctx);
bool throttledFromOutput(std::string_view output);
std::pair<bool, std::string> hdmi(const std::string& root);

struct Address {
  std::uint32_t ip = 0, mask = 0;  // host byte order
};
struct Interface {
  std::string name;
  bool up = false, loopback = false;
  std::vector<Address> ipv4;
};
struct NetworkInfo {
  std::string ip;
  bool wired = false;
  std::int64_t prefix = 0;
  std::string gateway, iface;
};
// The system's interfaces in index order with their IPv4 addresses.
std::vector<Interface> interfaces();
NetworkInfo network(const std::string& root);
NetworkInfo network(const std::vector<Interface>& all, const std::pair<std::string, std::string>& route);
std::pair<std::string, std::string> defaultRoute(const std::string& root);  // interface, gateway
std::pair<std::string, std::string> parseDefaultRoute(std::string_view text);
std::string hexIPv4(std::string_view text);
std::pair<std::string, std::int64_t> wifi(const Context& ctx, const std::string& root);  // name, dBm

}  // namespace ztv::telemetry
