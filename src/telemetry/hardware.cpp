// The board description, read once at startup: model, serial, architecture, memory and the class
// of the boot storage.
#include <unistd.h>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "telemetry/telemetry.hpp"

namespace ztv::telemetry {

namespace {

std::string model(const std::string& root) {
  auto text = fs::readFile(root + "/proc/device-tree/model");
  if (!text) return "unknown";
  // Device-tree strings end in NUL bytes, which a std::string keeps as ordinary characters, so
  // they are cut from the end. A file holding nothing but NULs gives an empty model, not
  // "unknown".
  std::string m = *text;
  while (!m.empty() && m.back() == '\0') m.pop_back();
  return m;
}

std::string serial(const std::string& root) {
  std::string found;
  if (auto text = fs::readFile(root + "/proc/cpuinfo")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      auto colon = line.find(':');
      if (colon != std::string_view::npos && trimSpace(line.substr(0, colon)) == "Serial") {
        // The loop runs on after a match, so the last Serial line wins, and one with an empty
        // value lets the fallbacks below apply.
        found = trimSpace(line.substr(colon + 1));
      }
    }
  }
  if (!found.empty()) return found;
  if (auto id = fs::readFile(root + "/etc/machine-id")) return std::string(trimSpace(*id));
  char host[256] = {};
  // Passing one byte less than the zero-filled buffer keeps the last byte as a terminator, even
  // for a name that fills the rest.
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return "";
}

std::string storage(const std::string& root) {
  auto mounts = fs::readFile(root + "/proc/mounts");
  if (mounts && (mounts->find("/dev/nvme") != std::string::npos || mounts->find("/dev/sda") != std::string::npos)) {
    return "ssd";
  }
  // An unreadable mount table ends up here too, so "microsd" also stands for not knowing.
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

wire::Hardware Hardware(const std::string& root) {
  // The second half of the meminfo pair is the total; the first is the used amount.
  return wire::Hardware{.Model = model(root), .Serial = serial(root), .Arch = arch(),
                         .MemoryMB = meminfo(root).second, .Storage = storage(root)};
}

}  // namespace ztv::telemetry
