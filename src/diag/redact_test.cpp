// Redaction, the section and bundle caps and the uptime text, on their edge cases.
#include <gtest/gtest.h>

#include "diag/diag.hpp"

namespace ztv::diag {
namespace {

using namespace std::chrono_literals;

TEST(Redact, MasksSecretSettingsAndCredentials) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Assignments of secret-named settings: the name, the separator and the blanks stay.
      {"export WIFI_PSK=hunter22", "export WIFI_PSK=<redacted>"},
      {"  export   wlan0_Psk = \"two words\"", "  export   wlan0_Psk = <redacted>"},
      {"psk=MyHomeNetworkKey", "psk=<redacted>"},
      {"DB_Password: s3cret value", "DB_Password: <redacted>"},
      {"db.passwd:x", "db.passwd:<redacted>"},
      {"wpa-passphrase\t=\tcorrect horse", "wpa-passphrase\t=\t<redacted>"},
      {"token=abc", "token=<redacted>"},
      {"client_secret = 42", "client_secret = <redacted>"},
      {"API-KEY: k", "API-KEY: <redacted>"},
      {"apikey=k", "apikey=<redacted>"},
      {"my_private_key=k", "my_private_key=<redacted>"},
      {"privatekey: k", "privatekey: <redacted>"},
      // Names without a secret word, and settings without a value, stay as they are.
      {"hostname=screen-1", "hostname=screen-1"},
      {"key=value", "key=value"},
      {"token=", "token="},
      {"the token is here", "the token is here"},
      // Every line on its own; values are taken to the end of their line only.
      {"a=1\npsk=one\nb=2\nTOKEN=two\n", "a=1\npsk=<redacted>\nb=2\nTOKEN=<redacted>\n"},
      {"psk=one\r\nb=2", "psk=<redacted>\nb=2"},
      // Bytes that are not UTF-8 are masked like any others.
      {"psk=\xff\xfe\x80key", "psk=<redacted>"},
      // Authorisation values of eight characters or more.
      {"Authorization: Bearer abcdefgh", "Authorization: Bearer <redacted>"},
      {"authorization: bearer    eyJhbGciOi.J9-x_y+z/w==", "authorization: bearer <redacted>"},
      {"BASIC\tdXNlcjpwYXNz rest", "BASIC <redacted> rest"},
      {"Bearer abcdefgh!tail", "Bearer <redacted>!tail"},
      {"Bearer abcdefg", "Bearer abcdefg"},
      {"xBearer abcdefghij", "xBearer abcdefghij"},
      {"-H 'Authorization: Basic dXNlcjpwYXNzd29yZA=='", "-H 'Authorization: Basic <redacted>'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(Section, BodiesAreCutToTheirLastBytesBeyondTheCap) {
  EXPECT_EQ(section("kernel", "Linux\n\n\n"), "\n== kernel ==\nLinux\n");
  EXPECT_EQ(section("empty", ""), "\n== empty ==\n\n");

  std::string exact(kSectionLimit, 'a');
  exact.front() = 'F';
  EXPECT_EQ(section("t", exact), "\n== t ==\n" + exact + "\n");

  std::string over = "F" + exact.substr(1) + "L";  // 98,305 bytes
  ASSERT_EQ(over.size(), 98305u);
  EXPECT_EQ(section("t", over), "\n== t ==\n\xE2\x80\xA6 (truncated)\n" + over.substr(1) + "\n");
  // Trailing line breaks go before the cap is applied.
  EXPECT_EQ(section("t", exact + "\n\n"), "\n== t ==\n" + exact + "\n");
}

TEST(Bundle, KeepsItsBeginningBeyondTheCap) {
  std::string exact(kBundleLimit, 'b');
  EXPECT_EQ(limitBundle(exact), exact);
  std::string over = "Zentrova diagnostics\n" + std::string(kBundleLimit, 'b');
  EXPECT_EQ(limitBundle(over), over.substr(0, kBundleLimit) + "\n\xE2\x80\xA6 (bundle truncated)\n");
}

TEST(Uptime, HoursMinutesSecondsWithoutLeadingZeroUnits) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{45s, "45s"},          {187s, "3m7s"},     {26h + 5s, "26h0m5s"}, {0s, "0s"},
               {44500ms, "45s"},      {44499ms, "44s"},  {1h, "1h0m0s"},       {-3s, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(formatUptime(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace ztv::diag
