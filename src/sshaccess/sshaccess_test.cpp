// The SSH access manager: key and fingerprint checks, fingerprints against the real ssh-keygen,
// the status parser, helper calls through a fake sudo and the pretend key list of dev mode.
#include "sshaccess/sshaccess.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_write.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/log_capture.hpp"

namespace ztv::sshaccess {
namespace {

// The two back-ends of the privileged calls: through the fake sudo first on PATH, and the
// development stand-in.
std::shared_ptr<Helpers> throughSudo() { return std::make_shared<Helpers>(false, Logger([](std::string_view) {})); }
// The flag picks the pretend back-end where throughSudo passes false; both hand Helpers a logger
// that drops its lines, so a LogCapture sees only what the Manager's own logger writes.
std::shared_ptr<Helpers> standIn() { return std::make_shared<Helpers>(true, Logger([](std::string_view) {})); }

using namespace std::chrono_literals;

// Carries no deadline of its own; a test that needs one derives it with withTimeout.
const Context bg = Context::background();
// Type and base64 body without a comment, so each test can append its own and still expect an
// exact result.
const std::string kEd = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// The letter A is six zero bits in base64, so this is filler of a chosen length and not a real RSA
// key.
std::string rsaBody(std::size_t n) { return std::string(n, 'A'); }

TEST(SshKeys, PublicKeyChecks) {
  const std::string single = "the key must be a single line of at most 4096 characters";
  const std::string notKey = "not an OpenSSH public key (ssh-ed25519, ecdsa or ssh-rsa)";
  const std::string rsa = "ssh-rsa keys must be at least 2048 bits";
  // The limits are met exactly: "ssh-ed25519 " is 12 characters, so 4096 - 12 letters give a line
  // of 4096 that passes and one more is refused. The explicit length 17 (12 + 4 + 1) keeps the NUL
  // byte inside the string. For ssh-rsa the length of the base64 text with its padding decides:
  // 253 + 2 = 255 is refused, 254 + 2 = 256 passes. Line breaks at the ends are trimmed first, so
  // only inner ones break the single-line rule.
  struct Case {
    std::string key, want;  // want empty: accepted
  } cases[] = {
      {"  " + kEd + " me@host\n", ""},
      {"", "no public key given"},
      {" \n\t", "no public key given"},
      {kEd + "\n" + kEd, single},
      {kEd + " a\rb", single},
      {std::string("ssh-ed25519 AAAA\0", 17) + "x", single},
      {"ssh-ed25519 " + std::string(4096 - 12 + 1, 'A'), single},
      {"ssh-ed25519 " + std::string(4096 - 12, 'A'), ""},
      {"ssh-dss AAAAB3NzaC1kc3MAAACBAP", notKey},
      {"ssh-ed25519  AAAAC3Nza", notKey},
      {"ssh-ed25519\tAAAAC3Nza", notKey},
      {"ssh-ed25519 AAAA====", notKey},
      {"ssh-ed25519 AAA*", notKey},
      {"ssh-ed25519", notKey},
      {"ssh-ed25519 AAAA===", ""},
      {"ssh-ed25519 AAAA two  words of comment", ""},
      {"ecdsa-sha2-nistp384 AAAA", ""},
      {"sk-ssh-ed25519@openssh.com AAAA", ""},
      {"sk-ecdsa-sha2-nistp256@openssh.com AAAA", ""},
      {"sk-ecdsa-sha2-nistp384@openssh.com AAAA", notKey},
      {"ssh-rsa " + rsaBody(255), rsa},
      {"ssh-rsa " + rsaBody(253) + "==", rsa},
      {"ssh-rsa " + rsaBody(254) + "==", ""},
      {"ssh-rsa " + rsaBody(256), ""},
      {"ssh-ed25519 " + rsaBody(20), ""},
  };
  for (const auto& c : cases) {
    auto r = ValidPublicKey(c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.key << ": " << (r ? "" : r.error().text());
      // EXPECT_TRUE lets the test go on after a failure, so the result is checked again before it
      // is read.
      if (r) {
        // Only the ends are trimmed; the key's comment and its inner spacing come back unchanged.
        EXPECT_EQ(*r, std::string(trimSpace(c.key)));
      }
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().text(), c.want) << c.key;
    }
  }
}

TEST(SshKeys, FingerprintChecks) {
  // A SHA-256 digest has 32 bytes, 256 bits, which take 43 base64 characters once the padding is
  // dropped.
  const std::string good = "SHA256:" + std::string(43, 'a');
  EXPECT_EQ(*ValidFingerprint("  " + good + "\n"), good);
  // Each value breaks one rule: a character too few or too many, padding in the last place, the
  // prefix in lower case, another digest's prefix, and no text.
  for (std::string bad : {"SHA256:" + std::string(42, 'a'), "SHA256:" + std::string(44, 'a'),
                          "SHA256:" + std::string(42, 'a') + "=", "sha256:" + std::string(43, 'a'),
                          "MD5:" + std::string(43, 'a'), std::string("")}) {
    auto r = ValidFingerprint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "not a SHA256 key fingerprint");
  }
  // Five characters are one full group of four plus one left over, whose 6 bits cannot make a
  // byte.
  auto undecodable = Fingerprint("ssh-ed25519 AAAAA");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().text(), "the key's base64 part does not decode");
  // Unlike ValidPublicKey, which keeps inner spacing, Fingerprint joins the words of the comment
  // with single spaces.
  auto comment = Fingerprint(kEd + " two   blanks\tand tab");
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->Comment, "two blanks and tab");
  EXPECT_EQ(comment->Type, "ssh-ed25519");
  EXPECT_EQ(Fingerprint(kEd)->Comment, "");
}

// Keys made by the real ssh-keygen: our fingerprint must be the one OpenSSH prints.
TEST(SshKeys, FingerprintsEqualSshKeygen) {
  if (!lookPath("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed (scripts/setup installs openssh-client)";
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/ztv-keys-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Ed25519 keys have one fixed size, so their bits stay empty and no -b is passed below.
  struct Kind {
    std::string type, bits;
  } kinds[] = {{"ed25519", ""}, {"ecdsa", "256"}, {"ecdsa", "384"}, {"ecdsa", "521"}, {"rsa", "2048"}, {"rsa", "3072"}};
  for (const auto& k : kinds) {
    // Type and size together make the name unique; ssh-keygen would ask before overwriting an
    // existing file.
    std::string file = dir + "/" + k.type + k.bits;
    // The empty -N sets no passphrase, which keeps ssh-keygen from prompting. The comment holds
    // spaces to show that it survives as a whole.
    std::vector<std::string> args{"-q", "-t", k.type, "-N", "", "-C", "ops team@site 1", "-f", file};
    if (!k.bits.empty()) args.insert(args.end(), {"-b", k.bits});
    auto made = run(bg.withTimeout(60s), Command{.program = "ssh-keygen", .args = args});
    ASSERT_TRUE(made.ok()) << made.err;
    auto listed = run(bg.withTimeout(60s), Command{.program = "ssh-keygen", .args = {"-lf", file + ".pub"}});
    ASSERT_TRUE(listed.ok()) << listed.err;
    // "256 SHA256:... comment (ED25519)"
    std::istringstream words(listed.out);
    std::string bits, want;
    // The size is read only to step over it; the second word is the fingerprint.
    words >> bits >> want;
    std::ifstream pub(file + ".pub");
    std::stringstream text;
    text << pub.rdbuf();
    // The file goes in as ssh-keygen wrote it, with its trailing line feed.
    auto f = Fingerprint(text.str());
    ASSERT_TRUE(f) << k.type << k.bits << ": " << f.error().text();
    EXPECT_EQ(f->Fingerprint, want) << k.type << k.bits;
    EXPECT_EQ(f->Comment, "ops team@site 1");
    EXPECT_TRUE(ValidFingerprint(f->Fingerprint));
  }
  std::filesystem::remove_all(dir);
}

TEST(SshParse, StatusAnswer) {
  std::string fp = "SHA256:" + std::string(43, 'Q');
  // The text mixes good lines with odd ones: empty feature names are dropped, blanks around a
  // whole line are ignored, "keys = 9" leaves the count at 3, and "key=lonely" adds no entry
  // because it has no type.
  auto st = ParseStatus("enabled=1\nactive=0\nkeys=3\nportal_keys=1\nuser=pi\nport=22\nfeatures=list, remove,,\n"
                        "key=" + fp + " ssh-ed25519 laptop of ann\nkeys = 9\n  password_auth=1  \nkey=lonely\nnoise\n");
  EXPECT_TRUE(st.Enabled);
  EXPECT_FALSE(st.Active);
  EXPECT_EQ(st.Keys, 3);
  EXPECT_EQ(st.PortalKeys, 1);
  EXPECT_EQ(st.User, "pi");
  EXPECT_EQ(st.Port, 22);
  EXPECT_TRUE(st.PasswordAuth);
  EXPECT_EQ(st.Features, (std::vector<std::string>{"list", "remove"}));
  ASSERT_EQ(st.PortalKeyList.size(), 1u);
  EXPECT_EQ(st.PortalKeyList[0], (Key{fp, "ssh-ed25519", "laptop of ann"}));
  // Repeated features lines add up instead of replacing each other. A port that is not a number
  // stays 0, and "yes" does not count as enabled, unlike "1".
  auto two = ParseStatus("features=a\nfeatures=b,c\nport=x\nenabled=yes\n");
  EXPECT_EQ(two.Features, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(two.Port, 0);
  EXPECT_FALSE(two.Enabled);
  EXPECT_EQ(ParseStatus("garbage\n\x01\x02=\xff"), AccessStatus{});
  json::Writer w;
  // Features and the portal key list are empty here and have no member in the output, while zero
  // counts and false flags are written.
  encode(w, AccessStatus{.User = "pi", .Port = 22});
  EXPECT_EQ(w.take(), R"({"enabled":false,"active":false,"keys":0,"portal_keys":0,"password_auth":false,"user":"pi","port":22})");
}

TEST(SshManager, CommandLinesAndInputs) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-ssh", "cat >/dev/null; printf 'enabled=1\\nactive=1\\nuser=pi\\nport=22\\n'");
  testing::LogCapture capture;
  Manager m(throughSudo(), capture.logger(), Context::background());
  std::string fp = "SHA256:" + std::string(43, 'b');
  // The order of these four calls fixes the indexes into calls below; each makes exactly one sudo
  // call.
  ASSERT_TRUE(m.Status(bg));
  auto on = m.Enable(bg, "  " + kEd + " me\n");
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->User, "pi");
  ASSERT_TRUE(m.Remove(bg, " " + fp + " "));
  ASSERT_TRUE(m.Disable(bg));
  auto calls = sudo.calls();
  ASSERT_EQ(calls.size(), 4u);
  const std::string h = "/usr/local/bin/zentrova-ssh";
  using V = std::vector<std::string>;
  // With -n sudo fails instead of asking for a password, which nobody could type here.
  EXPECT_EQ(calls[0].args, (V{"-n", h, "status"}));
  EXPECT_EQ(calls[0].input, "");
  EXPECT_EQ(calls[1].args, (V{"-n", h, "enable"}));
  // The key travels on standard input, not on the command line, trimmed and ended by a single line
  // feed.
  EXPECT_EQ(calls[1].input, kEd + " me\n");
  EXPECT_EQ(calls[2].args, (V{"-n", h, "remove"}));
  EXPECT_EQ(calls[2].input, fp + "\n");
  EXPECT_EQ(calls[3].args, (V{"-n", h, "disable"}));
  EXPECT_TRUE(capture.lines().empty());

  // Refused input never reaches the helper.
  EXPECT_FALSE(m.Enable(bg, "ssh-dss AAAA"));
  EXPECT_FALSE(m.Remove(bg, "SHA256:short"));
  EXPECT_EQ(sudo.calls().size(), 4u);

  // On a failing exit the error is the helper's stderr text without its "error: " prefix and line
  // feed.
  sudo.helper("zentrova-ssh", "echo 'error: sshd_config is not writable' >&2; exit 1");
  auto failed = m.Disable(bg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sshd_config is not writable");
  sudo.helper("zentrova-ssh", "sleep 60");
  auto slow = m.Status(bg.withTimeout(300ms));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().text().starts_with("timed out: "));
}

TEST(SshManager, ActiveAsksSystemctlDirectly) {
  testing::FakeSudo sudo;
  // A fake systemctl first on PATH, as the manager looks it up there.
  sudo.program("systemctl",
               "[ \"$*\" = 'is-active --quiet ssh.service' ] && exit \"$(cat '" + sudo.dir() + "/answer')\"\nexit 9");
  Manager m(throughSudo(), Logger([](std::string_view) {}), Context::background());
  // The fake exits with the number in this file: 0 means active, 3 not active. Any other argument
  // list exits 9, so a changed command line fails the first check.
  sudo.file("answer", "0");
  EXPECT_TRUE(m.Active(bg));
  sudo.file("answer", "3");
  EXPECT_FALSE(m.Active(bg));
  sudo.program("systemctl", "sleep 60");
  // A query that runs out of time reads as not active.
  EXPECT_FALSE(m.Active(bg.withTimeout(200ms)));
}

TEST(SshManager, DevelopmentModeKeepsAPretendKeyList) {
  testing::FakeSudo sudo;
  testing::LogCapture capture;
  Manager m(standIn(), capture.logger(), Context::background());
  EXPECT_TRUE(m.Capable());
  EXPECT_FALSE(m.Active(bg));
  auto st = m.Status(bg);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (AccessStatus{.PasswordAuth = true, .User = "admin", .Port = 22, .Features = {"list", "remove"}}));
  auto f = Fingerprint(kEd);
  ASSERT_TRUE(m.Enable(bg, kEd + " ann laptop"));
  // The same key without a comment adds no second entry, and the first comment, "ann laptop",
  // stays.
  auto twice = m.Enable(bg, kEd);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->Enabled);
  EXPECT_TRUE(twice->Active);
  // Password login was on in the starting status; enabling with a key turns it off.
  EXPECT_FALSE(twice->PasswordAuth);
  EXPECT_EQ(twice->Keys, 1);
  ASSERT_EQ(twice->PortalKeyList.size(), 1u);
  EXPECT_EQ(twice->PortalKeyList[0], (Key{f->Fingerprint, "ssh-ed25519", "ann laptop"}));
  EXPECT_TRUE(m.Active(bg));

  std::string other = "SHA256:" + std::string(43, 'z');
  auto unknown = m.Remove(bg, other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no portal key with fingerprint " + other);
  auto removed = m.Remove(bg, f->Fingerprint);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->PortalKeyList.empty());
  // Puts a key back after the removal, so that Disable has one to clear.
  ASSERT_TRUE(m.Enable(bg, kEd));
  auto off = m.Disable(bg);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(off->Keys, 0);
  // This key passes the shape check and fails only when its body is decoded for the fingerprint.
  auto bad = m.Enable(bg, "ssh-ed25519 AAAAA");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the key's base64 part does not decode");
  EXPECT_TRUE(sudo.calls().empty());
  std::string t = capture.text();
  EXPECT_NE(t.find(R"("msg":"dev: would enable ssh","key_type":"ssh-ed25519","fingerprint":")" + f->Fingerprint),
            std::string::npos) << t;
  EXPECT_NE(t.find(R"("msg":"dev: would disable ssh"})"), std::string::npos) << t;
  // Status calls, the removal of an unknown key and the undecodable key add no line.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 5);  // enable ×3, remove ×1 (found), disable ×1
  // The log names a key by its fingerprint; the key body must not appear.
  EXPECT_EQ(t.find("AAAAC3Nza"), std::string::npos);
}

}  // namespace
}  // namespace ztv::sshaccess
