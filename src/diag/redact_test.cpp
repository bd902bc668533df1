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

// Secrets in the forms that tools, configuration files and logs print them. Each planted secret
// must be gone from the output, and the text around it must stay readable.
TEST(Redact, PlantedSecretsInTheirCommonFormsNeverSurvive) {
  struct Case {
    std::string in, want, secret;
  } cases[] = {
      {R"({"ssid": "Office", "psk": "S1-json-psk", "hidden": false})",
       R"({"ssid": "Office", "psk": "<redacted>", "hidden": false})", "S1-json-psk"},
      {R"({"Password":"S2-json\"quoted","user":"bob"})", R"({"Password":"<redacted>","user":"bob"})", "S2-json"},
      {"    \"client_secret\" : \"S3-indented\",", "    \"client_secret\" : \"<redacted>\",", "S3-indented"},
      {"iface wlan0 inet dhcp\n    wpa-ssid Office\n    wpa-psk S4-interfaces-psk\n",
       "iface wlan0 inet dhcp\n    wpa-ssid Office\n    wpa-psk <redacted>\n", "S4-interfaces-psk"},
      {"proxy https://admin:S5-url-password@proxy.lan:3128/ ok", "proxy https://admin:<redacted>@proxy.lan:3128/ ok",
       "S5-url-password"},
      {"GET /feed?channel=4&access_token=S6-query-token&page=2 HTTP/1.1", "GET /feed?channel=4&access_token=<redacted>",
       "S6-query-token"},
      {"> Cookie: session=S7-cookie; theme=dark", "> Cookie: <redacted>", "S7-cookie"},
      {"Set-Cookie: sid=S8-set-cookie; HttpOnly", "Set-Cookie: <redacted>", "S8-set-cookie"},
      {"-H 'Authorization: Token S9-token-scheme'", "-H 'Authorization: Token <redacted>'", "S9-token-scheme"},
      {R"(Authorization: Digest username="bob", nonce="n1", response="S10-digest-response")",
       "Authorization: Digest <redacted>\"", "S10-digest-response"},
      {"authorization: Basic S11", "authorization: Basic <redacted>", "S11"},
      {"Proxy-Authorization: S12-bare-credential", "Proxy-Authorization: <redacted>", "S12-bare-credential"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nS13b3BlbnNzaC1rZXktdjEAAAAA\nAAAABG5vbmUAAAAEbm9uZQ==\n"
       "-----END OPENSSH PRIVATE KEY-----\nafter",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n<redacted>\n-----END OPENSSH PRIVATE KEY-----\nafter", "S13b3Blbn"},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0A1B\n\nS14MIIEpAIBAAKCAQEA\n"
       "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----\n<redacted>\n-----END RSA PRIVATE KEY-----", "S14MIIE"},
      // A section keeps its last bytes: the start or the end of a block may be cut off.
      {"-----BEGIN PRIVATE KEY-----\nS15MIIEvQIBADANBgkqhkiG9w0BAQEF\nS15AASCBKcwggSjAgEAAoIBAQC7", "-----BEGIN PRIVATE KEY-----\n<redacted>",
       "S15"},
      {"\xE2\x80\xA6 (truncated)\nS16kiG9w0BAQEFAASCBKcwggSj\nS16AgEAAoIBAQC7\n-----END PRIVATE KEY-----\nnext",
       "\xE2\x80\xA6 (truncated)\n<redacted>\n-----END PRIVATE KEY-----\nnext", "S16"},
      {"smtp_pass=S17-pass", "smtp_pass=<redacted>", "S17-pass"},
      {"pass=S18-bare-pass", "pass=<redacted>", "S18-bare-pass"},
      {"mysql pwd: S19-pwd", "mysql pwd: <redacted>", "S19-pwd"},
      {"Environment=ZTV_TOKEN=S20-unit-token", "Environment=ZTV_TOKEN=<redacted>", "S20-unit-token"},
      {"Environment=\"ZTV_TOKEN=S21-quoted\" \"ZTV_DEV=0\"", "Environment=\"ZTV_TOKEN=<redacted>", "S21-quoted"},
      {"wifi: psk=S22-after-text", "wifi: psk=<redacted>", "S22-after-text"},
      {"2026-03-02 connect ssid=Office psk: S23-log-line", "2026-03-02 connect ssid=Office psk: <redacted>",
       "S23-log-line"},
      // Names that only look like the words stay as they are.
      {"bypass=1 passed: 12 compass: north", "bypass=1 passed: 12 compass: north", ""},
      {"WWW-Authenticate: Digest realm=\"screens\"", "WWW-Authenticate: Digest realm=\"screens\"", ""},
      {"https://worker.example/agent/v1 user@host", "https://worker.example/agent/v1 user@host", ""},
  };
  for (const auto& c : cases) {
    std::string out = Redact(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    if (!c.secret.empty()) {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in;
    }
    EXPECT_EQ(Redact(out), out) << "a second pass changes nothing: " << c.in;
  }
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
