// Board model, serial, architecture, memory and boot-storage class from the kernel's files.
// Every reader is forgiving: a missing file gives the fallback value, never an error.
#include "telemetry/hardware.hpp"

#include <unistd.h>

#include <sstream>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ztv::telemetry {

namespace {

std::string model() {
  auto text = fs::readFile("/proc/device-tree/model");
  if (!text) return "unknown";
  std::string m = *text;
  while (!m.empty() && m.back() == '\0') m.pop_back();
  return m;
}

std::string serial() {
  std::string found;
  if (auto text = fs::readFile("/proc/cpuinfo")) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon != std::string::npos && trimSpace(std::string_view(line).substr(0, colon)) == "Serial") {
        found = trimSpace(std::string_view(line).substr(colon + 1));
      }
    }
  }
  if (!found.empty()) return found;
  if (auto id = fs::readFile("/etc/machine-id")) return std::string(trimSpace(*id));
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return "";
}

std::int64_t memTotalMB() {
  auto text = fs::readFile("/proc/meminfo");
  if (!text) return 0;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon) != "MemTotal") continue;
    std::string v(trimSpace(std::string_view(line).substr(colon + 1)));
    if (v.size() >= 2 && v.compare(v.size() - 2, 2, "kB") == 0) v = std::string(trimSpace(v.substr(0, v.size() - 2)));
    try {
      size_t used = 0;
      long long kb = std::stoll(v, &used);
      return used == v.size() ? kb / 1024 : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::string storage() {
  auto mounts = fs::readFile("/proc/mounts");
  if (mounts && (mounts->find("/dev/nvme") != std::string::npos || mounts->find("/dev/sda") != std::string::npos)) {
    return "ssd";
  }
  return "microsd";
}

constexpr const char* arch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

cloud::Hardware Hardware() {
  return cloud::Hardware{.Model = model(), .Serial = serial(), .Arch = arch(), .MemoryMB = memTotalMB(),
                         .Storage = storage()};
}

}  // namespace ztv::telemetry
