// Tests of server verification for https and wss: certificates made with the openssl command,
// trusted only through ClientOptions::caFile and checked against the host.
#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "testing/fake_servers.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::cloud {
namespace {

using testing::TlsFiles;

// Checks that downloads, pairing and sessions accept a server only if its certificate leads to a
// trusted CA and names the host. TlsTest makes two sets of certificates for each test, and
// client() builds a client that trusts a given CA file. The table kTrust drives the download and
// session tests through the same four combinations. Quiet merely satisfies Connect, as no test
// here looks at what a handler receives.
class Quiet : public Handler {
 public:
  void OnCommand(const wire::Command&) override {}
  void OnDesiredState(wire::DesiredState) override {}
  std::pair<wire::Telemetry, wire::Player> StatusNow() override { return {}; }
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Two separate CAs. The first certificate covers the address the test servers use; the second
    // names only other.example, so it fails the host check even when its CA is trusted.
    good_ = testing::makeCertificates(dir_.path(), "good", "IP:127.0.0.1,DNS:localhost");
    other_ = testing::makeCertificates(dir_.path(), "other", "DNS:other.example");
    ASSERT_FALSE(good_.caFile.empty()) << "the openssl command could not make certificates";
    ASSERT_FALSE(other_.caFile.empty());
  }
  static Client client(const std::string& base, const std::string& caFile) {
    ClientOptions opts;
    opts.caFile = caFile;
    return Client(base, "0.2.12-test", Logger([](std::string_view) {}), opts);
  }
  testing::TempDir dir_;
  TlsFiles good_, other_;
};

// Which CA the client trusts and which certificate the server shows.
struct Trust {
  const char* name;
  bool otherServer;  // the server shows the certificate for other.example
  int trustedCA;     // 0: system store only, 1: the server's CA, 2: the wrong CA
  bool accepted;
};
// In the last row the CA is the right one, so that nothing but the host name can cause the
// refusal.
const Trust kTrust[] = {
    {"untrusted CA", false, 0, false},
    {"trusted CA", false, 1, true},
    {"another CA", false, 2, false},
    {"host name mismatch", true, 1, false},
};

TEST_F(TlsTest, HTTPSDownloadsVerifyTheServer) {
  for (const auto& t : kTrust) {
    const TlsFiles& served = t.otherServer ? other_ : good_;
    testing::HttpServer srv([](const testing::HttpExchange&) { return testing::HttpReply{200, "payload"}; }, &served);
    ASSERT_TRUE(srv.url().starts_with("https://"));
    // For 2 it picks the CA of the set that the server does not use.
    std::string ca = t.trustedCA == 0 ? "" : t.trustedCA == 1 ? served.caFile : (t.otherServer ? good_ : other_).caFile;
    std::string body;
    Error err = errOf(client("http://unused", ca).DownloadTo(Context::background(), srv.url() + "/x", 100, appendTo(body)));
    EXPECT_EQ(!err, t.accepted) << t.name << ": " << err.text();
    // After a refusal the body must be empty: nothing may be delivered from an unverified server.
    EXPECT_EQ(body, t.accepted ? "payload" : "") << t.name;
  }
}

TEST_F(TlsTest, HTTPSPairingVerifiesTheServer) {
  testing::HttpServer srv([](const testing::HttpExchange&) { return testing::HttpReply{202, ""}; }, &good_);
  // The same server is refused here and accepted below; only the CA file differs.
  EXPECT_FALSE(client(srv.url(), "").PollPairing(Context::background(), "p"));
  auto ok = client(srv.url(), good_.caFile).PollPairing(Context::background(), "p");
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST_F(TlsTest, WSSSessionsVerifyTheServer) {
  for (const auto& t : kTrust) {
    const TlsFiles& served = t.otherServer ? other_ : good_;
    testing::WsServer srv(
        [](testing::WsPeer& p) {
          (void)p.read();
          p.write(R"({"type":"unpaired"})");
          while (p.read()) {
          }
        },
        0, &served);
    ASSERT_TRUE(srv.baseURL().starts_with("https://"));
    std::string ca = t.trustedCA == 0 ? "" : t.trustedCA == 1 ? served.caFile : (t.otherServer ? good_ : other_).caFile;
    Quiet h;
    Error err = errOf(client(srv.baseURL(), ca).Connect(Context::background(), "tok", h, std::chrono::hours(1), nullptr));
    ASSERT_TRUE(err);
    // Connect returns an error either way. ErrUnpaired shows that the server's message came
    // through, so the session was really open.
    EXPECT_EQ(is(err, ErrUnpaired), t.accepted) << t.name << ": " << err.text();
    if (!t.accepted) {
      EXPECT_NE(err.text().find("tls"), std::string::npos) << t.name << ": " << err.text();
    }
  }
}

TEST_F(TlsTest, AMissingCAFileIsAnError) {
  Quiet h;
  Error err = errOf(client("https://127.0.0.1:1", dir_.path() + "/none.pem")
                        .Connect(Context::background(), "tok", h, std::chrono::hours(1), nullptr));
  ASSERT_TRUE(err);
  // The error must name the file: a missing CA file is reported, not passed over in favour of the
  // system store.
  EXPECT_NE(err.text().find("none.pem"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace ztv::cloud
