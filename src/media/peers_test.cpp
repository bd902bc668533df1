// The address rules of a download's hops: every spelling of an address, link-local ranges, and
// the way back into this machine from elsewhere (which tests cannot reach through sockets).
#include "media/peers.hpp"

#include <gtest/gtest.h>

namespace ztv::media {
namespace {

// Table tests for address parsing and for the guard's verdicts. The first parses each spelling and
// asks both range predicates about the result. The second feeds chains of hops to a guard in
// order, since an earlier hop can change the verdict on a later one, then tries single URLs on a
// separate guard.
TEST(PeerAddress, SpellingsAndRanges) {
  struct Case {
    const char* text;
    bool parsed, loopback, linkLocal;
  } cases[] = {
      {"127.0.0.1", true, true, false},        {"2130706433", true, true, false},
      {"0x7f.1", true, true, false},           {"::ffff:127.0.0.1", true, true, false},
      {"[::1]", true, true, false},            {"0.0.0.0", true, true, false},
      {"::", true, true, false},               {"169.254.169.254", true, false, true},
      {"::ffff:169.254.1.1", true, false, true}, {"fe80::1", true, false, true},
      {"febf::1", true, false, true},          {"fec0::1", true, false, false},
      {"10.1.2.3", true, false, false},        {"2001:db8::1", true, false, false},
      {"cdn.example", false, false, false},    {"", false, false, false},
  };
  for (const auto& c : cases) {
    auto a = parseAddress(c.text);
    ASSERT_EQ(a.has_value(), c.parsed) << c.text;
    // Text that does not parse leaves no address to classify, so the two range columns of such a
    // row are not read.
    if (!a) continue;
    EXPECT_EQ(isLoopback(*a), c.loopback) << c.text;
    EXPECT_EQ(isLinkLocal(*a), c.linkLocal) << c.text;
  }
  // The guard compares peer and local address byte for byte, which works across spellings only
  // while both give the same bytes.
  EXPECT_EQ(parseAddress("::ffff:127.0.0.1"), parseAddress("127.0.0.1"));
}

TEST(PeerGuard, HopsInOrder) {
  struct Hop {
    const char* ip;
    int port;
    const char* local;
    bool allowed;
  };
  struct Case {
    const char* what;
    std::vector<Hop> hops;
  } cases[] = {
      {"loopback media server", {{"127.0.0.1", 9000, "127.0.0.1", true}, {"127.0.0.2", 9001, "127.0.0.1", true}}},
      {"the agent's server", {{"127.0.0.1", 8091, "127.0.0.1", false}}},
      {"devtools, mapped", {{"::ffff:127.0.0.1", 9222, "::ffff:127.0.0.1", false}}},
      {"own LAN address", {{"192.168.1.5", 8091, "192.168.1.5", false}}},
      {"LAN media server", {{"192.168.1.7", 8091, "192.168.1.5", true}}},
      {"metadata service", {{"198.51.100.1", 80, "10.0.0.2", true}, {"169.254.169.254", 80, "10.0.0.2", false}}},
      {"elsewhere into loopback", {{"198.51.100.1", 443, "10.0.0.2", true}, {"127.0.0.1", 9000, "127.0.0.1", false}}},
      {"elsewhere into own LAN address", {{"198.51.100.1", 443, "10.0.0.2", true}, {"10.0.0.2", 9000, "10.0.0.2", false}}},
      {"elsewhere to elsewhere", {{"198.51.100.1", 443, "10.0.0.2", true}, {"203.0.113.9", 443, "10.0.0.2", true}}},
  };
  for (const auto& c : cases) {
    PeerGuard guard({8091, 9222});
    for (const auto& h : c.hops) EXPECT_EQ(guard.check(h.ip, h.port, h.local).has_value(), h.allowed) << c.what << " " << h.ip;
  }
  PeerGuard guard({8091});
  EXPECT_FALSE(guard.checkURL("http://2130706433:8091/api/view"));
  EXPECT_FALSE(guard.checkURL("http://[::ffff:127.0.0.1]:8091/"));
  // Link-local is refused whatever the port; 80, the default here, is not in the guard's list.
  EXPECT_FALSE(guard.checkURL("http://169.254.169.254/latest/meta-data/"));
  EXPECT_TRUE(guard.checkURL("http://127.0.0.1:9000/a.png"));
  // A host name passes, as it gives no address before the connection is made.
  EXPECT_TRUE(guard.checkURL("https://cdn.example/a.png"));
}

}  // namespace
}  // namespace ztv::media
