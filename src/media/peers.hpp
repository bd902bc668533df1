// Which peers a media download never talks to, judged on every hop by the address it actually
// connected to: no spelling of a URL (a name, a numeric or mapped form, a redirect) gets around it.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ztv::media {

// An IP address; IPv4 as its IPv4-mapped IPv6 form, so that both spellings compare equal.
using Address = std::array<unsigned char, 16>;

// IPv4 in any form inet_aton takes (127.0.0.1, 2130706433, 0x7f.1) or IPv6, brackets allowed.
std::optional<Address> parseAddress(std::string_view text);
bool isLoopback(const Address& a);   // 127.0.0.0/8, ::1, and the unspecified address (it reaches loopback)
bool isLinkLocal(const Address& a);  // 169.254.0.0/16, fe80::/10

class PeerGuard {
 public:
  // ownPorts: the ports of this machine's services that are never fetched from (the agent's
  // local server, the browser's DevTools endpoint).
  explicit PeerGuard(std::vector<int> ownPorts) : own_(std::move(ownPorts)) {}
  // One hop's connection, as libcurl reports it; hops are checked in order. Refused: a
  // link-local peer, one of this machine's own services (a loopback peer, or one whose address
  // is this side's own), and this machine after a hop to anywhere else.
  Done check(std::string_view ip, int port, std::string_view localIp);
  // The same for an address written in a URL's host (what a proxy will connect to), without the
  // redirect rule: a link-local address, or a loopback one on a port of the agent's services.
  Done checkURL(std::string_view url) const;

 private:
  std::vector<int> own_;
  bool outside_ = false;  // a hop went beyond this machine
};

}  // namespace ztv::media
