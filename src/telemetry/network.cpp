// The address the device is reached by: the interface of the default route, else the best
// candidate among the interfaces that are up.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <bit>

#include "telemetry/telemetry.hpp"

namespace ztv::telemetry {

namespace {

bool wiredName(const std::string& name) { return name.starts_with("eth") || name.starts_with("en"); }

// 0xFFFFFF00 has 24 leading ones and nothing is left after shifting them out, so the result is 24.
// 0xFF00FF00 has 8, the shift leaves 0x00FF0000, and the result is 0. The test for 32 comes first
// because shifting a 32-bit value by its full width is undefined.
std::int64_t prefixLength(std::uint32_t mask) {
  int ones = std::countl_one(mask);
  // Only a contiguous run of leading ones is a prefix.
  return ones == 32 || (mask << ones) == 0 ? ones : 0;
}

std::string dotted(std::uint32_t ip) {
  in_addr a{.s_addr = htonl(ip)};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool linkLocal(std::uint32_t ip) { return (ip >> 16) == 0xA9FE; }

}  // namespace

std::vector<Interface> interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::pair<unsigned, Interface>> byIndex;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    std::string name = a->ifa_name;
    // getifaddrs returns one entry per address, not per interface, so entries of the same name are
    // merged into one Interface.
    auto it = std::find_if(byIndex.begin(), byIndex.end(), [&](const auto& e) { return e.second.name == name; });
    if (it == byIndex.end()) {
      byIndex.push_back({::if_nametoindex(a->ifa_name), Interface{.name = name}});
      it = byIndex.end() - 1;
    }
    it->second.up = it->second.up || (a->ifa_flags & IFF_UP) != 0;
    it->second.loopback = it->second.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    // ifa_addr may be null, and other address families come through here too; such entries still
    // count for the name and flags above.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_netmask) {
      auto ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
      auto mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
      it->second.ipv4.push_back(Address{ntohl(ip), ntohl(mask)});
    }
  }
  ::freeifaddrs(list);
  // Stable, so that interfaces with equal indexes keep the order in which getifaddrs named them.
  std::stable_sort(byIndex.begin(), byIndex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Interface> out;
  for (auto& [index, i] : byIndex) out.push_back(std::move(i));
  return out;
}

NetworkInfo network(const std::vector<Interface>& all, const std::pair<std::string, std::string>& route) {
  const auto& [defaultIface, gateway] = route;
  NetworkInfo candidate;
  bool have = false;
  for (const auto& i : all) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.ipv4) {
      if (linkLocal(a.ip)) continue;
      NetworkInfo here{.ip = dotted(a.ip), .wired = wiredName(i.name), .prefix = prefixLength(a.mask)};
      if (i.name == defaultIface) {
        here.gateway = gateway;
        here.iface = defaultIface;
        // The first usable address of the default interface settles it, even when a wired
        // interface is also up.
        return here;
      }
      // Only without a default route is a candidate kept: the first usable address, replaced by
      // any later wired one. With a default route whose interface has no usable address, the
      // result stays empty. A candidate carries no gateway or iface.
      if (defaultIface.empty() && (!have || wiredName(i.name))) {
        candidate = here;
        have = true;
      }
    }
  }
  return candidate;
}

NetworkInfo network(const std::string& root) { return network(interfaces(), defaultRoute(root)); }

}  // namespace ztv::telemetry
