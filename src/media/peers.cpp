// The address checks of a media download's hops.
#include "media/peers.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/strings.hpp"

namespace ztv::media {

namespace {

// Turns address text into one 16-byte form and judges a download's hops on it. The per-hop check
// parses the peer, refuses link-local addresses, then decides whether the peer is this machine
// before looking at ports. The first accepted hop elsewhere sets outside_, which is never cleared,
// so one guard serves one chain of hops, checked in order. The URL check reads only the host as
// written and leaves that state alone.
constexpr Address kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const Address& a) { return std::equal(a.begin(), a.begin() + 12, kMappedPrefix.begin()); }

}  // namespace

std::optional<Address> parseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // Both C parsers need a terminated string, which a view does not promise.
  std::string s(text);
  Address a{};
  if (::inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  in_addr v4{};
  // inet_aton takes the old numeric forms as well (a single number, hexadecimal, octal parts),
  // as the resolver does for a host name made of them.
  if (s.empty() || ::inet_aton(s.c_str(), &v4) == 0) return std::nullopt;
  a = kMappedPrefix;
  // s_addr is in network order, so the first octet lands in a[12]: 2130706433 is 0x7f000001 and
  // gives 127, 0, 0, 1.
  std::memcpy(a.data() + 12, &v4.s_addr, 4);
  return a;
}

bool isLoopback(const Address& a) {
  if (isMapped(a)) return a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
  bool zeroHead = std::all_of(a.begin(), a.begin() + 15, [](unsigned char b) { return b == 0; });
  return zeroHead && (a[15] == 1 || a[15] == 0);
}

bool isLinkLocal(const Address& a) {
  if (isMapped(a)) return a[12] == 169 && a[13] == 254;
  // The mask keeps the top two bits of the second byte: febf passes (0xbf gives 0x80), fec0 does
  // not (0xc0).
  return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
}

Done PeerGuard::check(std::string_view ip, int port, std::string_view localIp) {
  auto peer = parseAddress(ip);
  if (!peer) return fail("connected to an unknown address");
  if (isLinkLocal(*peer)) return fail("a link-local address");
  auto local = parseAddress(localIp);
  // If localIp does not parse, only the loopback ranges mark the peer as this machine.
  bool thisMachine = isLoopback(*peer) || (local && *local == *peer);
  if (thisMachine && std::find(own_.begin(), own_.end(), port) != own_.end()) return fail("one of the agent's own services");
  if (thisMachine && outside_) return fail("a redirect from elsewhere into this machine");
  if (!thisMachine) outside_ = true;
  return {};
}

Done PeerGuard::checkURL(std::string_view url) const {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  auto host = parseAddress(u->encoded_host());
  // A host that is a name holds no address to judge here, so it passes.
  if (!host) return {};
  if (isLinkLocal(*host)) return fail("a link-local address");
  int port = u->has_port() ? static_cast<int>(u->port_number()) : (toLower(u->scheme()) == "https" ? 443 : 80);
  if (isLoopback(*host) && std::find(own_.begin(), own_.end(), port) != own_.end()) {
    return fail("one of the agent's own services");
  }
  return {};
}

}  // namespace ztv::media
