// Privileged calls through a fake sudo first on PATH: the exact command line, the secret line on
// standard input, the error texts, time-outs, and the development-mode and failure log lines.
#include "base/process_helper.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/base64.hpp"
#include "base/json_tree.hpp"
#include "base/strings.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/log_capture.hpp"

namespace ztv {
namespace {

using namespace std::chrono_literals;

// Rows of the kind the device's table holds (helper/table.hpp), for the mechanism's tests.
constexpr HelperVerb kReboot{"/bin/systemctl", "reboot", 30s};
constexpr HelperVerb kRestartUnit{"/bin/systemctl", "restart", 30s};
constexpr HelperVerb kCommit{"/usr/local/bin/zentrova-install-agent", "commit", 30s};
constexpr std::string_view kWifi = "/usr/local/bin/zentrova-wifi";
constexpr HelperVerb kWifiScan{kWifi, "scan", 40s};
constexpr HelperVerb kWifiForget{kWifi, "forget", 20s};
constexpr HelperVerb kOsCheck{"/usr/local/bin/zentrova-os-update", "check", 900s};

TEST(HelperCall, RunsSudoWithoutShellAndGivesTheSecretAsOneLine) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-test", "printf 'verb=%s\\n' \"$1\"; read line; printf 'got=%s\\n' \"$line\"");
  auto out = callHelper(Context::background(), HelperCall{.program = "/usr/local/bin/zentrova-test",
                                                          .args = {"connect", "My Net; rm -rf /", "hidden"},
                                                          .secret = "pass phrase 1",
                                                          .timeout = 10s});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "verb=connect\ngot=pass phrase 1\n");
  auto calls = sudo.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-n", "/usr/local/bin/zentrova-test", "connect", "My Net; rm -rf /", "hidden"}));
  EXPECT_EQ(calls[0].input, "pass phrase 1\n");
  // Without a secret the helper reads an empty input and never waits for one.
  ASSERT_TRUE(callHelper(Context::background(), HelperCall{.program = "/x/zentrova-test", .args = {"status"}, .timeout = 10s}));
  EXPECT_EQ(sudo.calls().at(1).input, "");
}

TEST(HelperCall, ErrorTexts) {
  testing::FakeSudo sudo;
  struct Case {
    std::string body, want;
  } cases[] = {
      {"echo 'error: no such network' >&2; exit 1", "no such network"},
      {"printf '  error: error: twice \\n\\n' >&2; exit 1", "error: twice"},
      {"echo 'plain words' >&2; exit 4", "plain words"},
      {"echo 'output is not the error'; exit 3", "exit status 3"},
      {"echo '   ' >&2; kill -KILL $$", "signal: killed"},
      {"echo 'error: ' >&2; exit 2", "error:"},
  };
  for (const auto& c : cases) {
    sudo.helper("zentrova-test", c.body);
    auto out = callHelper(Context::background(), HelperCall{.program = "/p/zentrova-test", .args = {"v"}, .timeout = 10s});
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().text(), c.want) << c.body;
  }
}

TEST(HelperCall, AHungHelperIsKilledAndTheErrorSaysTimedOut) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-test", "sleep 60");
  auto out = callHelper(Context::background(), HelperCall{.program = "/p/zentrova-test", .timeout = 200ms});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "timed out: signal: terminated");
  EXPECT_TRUE(is(out.error(), ErrDeadlineExceeded));

  sudo.helper("zentrova-test", "echo 'error: still scanning' >&2; trap '' TERM; sleep 60");
  auto caller = Context::background().withTimeout(3s);
  out = callHelper(caller, HelperCall{.program = "/p/zentrova-test", .timeout = 60s});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "timed out: still scanning");
}

// A stop of the agent ends a helper in flight; the error still says so by identity, so callers
// tell a stop from a failure of the helper.
TEST(HelperCall, ACallEndedByCancellationKeepsTheCancellation) {
  testing::FakeSudo sudo;
  const std::string started = sudo.dir() + "/started";
  sudo.helper("zentrova-test", "touch '" + started + "'; sleep 60");
  auto stop = Context::background().withCancel();
  std::thread stopper([&] {
    EXPECT_TRUE(testing::eventually([&] { return ::access(started.c_str(), F_OK) == 0; }));
    stop.cancel();
  });
  auto out = callHelper(stop, HelperCall{.program = "/p/zentrova-test", .args = {"scan"}, .timeout = 60s});
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("timed out: ")) << out.error().text();
  EXPECT_TRUE(is(out.error(), ErrCanceled)) << out.error().text();
  // A helper that fails by itself is no stop.
  sudo.helper("zentrova-test", "echo 'error: no such network' >&2; exit 1");
  auto failed = callHelper(Context::background(), HelperCall{.program = "/p/zentrova-test", .timeout = 10s});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(is(failed.error(), ErrCanceled));
  EXPECT_FALSE(is(failed.error(), ErrDeadlineExceeded));
}

TEST(HelperCall, MissingHelperOrNoSudoRuleOrNoSudoAreOrdinaryFailures) {
  {
    testing::FakeSudo sudo;  // no helper scripted: the fake answers like sudo -n without a rule
    auto out = callHelper(Context::background(), HelperCall{.program = "/p/zentrova-none", .args = {"status"}, .timeout = 10s});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "sudo: a password is required");
  }
  testing::ScopedPath noSudo("/nonexistent");
  auto out = callHelper(Context::background(), HelperCall{.program = "/p/zentrova-none", .timeout = 10s});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exec: \"sudo\": executable file not found in $PATH");
}

TEST(HelperCall, ASecretEchoedByTheHelperIsMasked) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-test", "read k; echo \"error: bad key $k\" >&2; exit 1");
  auto out = callHelper(Context::background(),
                        HelperCall{.program = "/p/zentrova-test", .secret = "hunter2hunter2", .timeout = 10s});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "bad key <redacted>");
}

// A helper may echo the secret it was given in other shapes than the one it got: none of them
// reaches the error text, which goes into command results and log lines.
TEST(HelperCall, EveryEchoOfTheSecretIsMasked) {
  testing::FakeSudo sudo;
  const std::string secret = "Correct-Horse-42-battery";
  struct Case {
    std::string echo, want;
  } cases[] = {
      {"echo \"error: bad key $k\"", "bad key <redacted>"},
      {"echo \"error: BAD KEY $(echo \"$k\" | tr a-z A-Z)\"", "BAD KEY <redacted>"},
      {"echo \"error: bad key $(echo \"$k\" | tr A-Z a-z)!\"", "bad key <redacted>!"},
      {"echo \"error: psk $(printf %s \"$k\" | base64 -w0) refused\"", "psk <redacted> refused"},
      // Inside a longer encoding, at each of the three offsets a secret can start at.
      {"echo \"error: blob $(printf 'psk=%s;' \"$k\" | base64 -w0)\"", ""},
      {"echo \"error: blob $(printf 'k=%s;' \"$k\" | base64 -w0)\"", ""},
      {"echo \"error: blob $(printf 'psk:=%s;' \"$k\" | base64 -w0)\"", ""},
      // Cut short by the helper: the first 12 or the first 8 characters.
      {"echo \"error: invalid psk '$(printf %.12s \"$k\")...'\"", "invalid psk '<redacted>...'"},
      {"echo \"error: invalid psk $(printf %.8s \"$k\")\"", "invalid psk <redacted>"},
      {"echo \"error: $k and again $k\"", "<redacted> and again <redacted>"},
      // Words that merely share a few letters with it stay.
      {"echo 'error: correct network, battery low'", "correct network, battery low"},
  };
  for (const auto& c : cases) {
    sudo.helper("zentrova-test", "read k; " + c.echo + " >&2; exit 1");
    auto out = callHelper(Context::background(),
                          HelperCall{.program = "/p/zentrova-test", .secret = secret, .timeout = 10s});
    ASSERT_FALSE(out) << c.echo;
    const std::string& text = out.error().text();
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want) << c.echo;
    } else {
      // Of an encoding around the secret, only its own few characters on either side are left.
      EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
      std::size_t run = 0, longest = 0;
      for (char ch : text) {
        run = std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' || ch == '=' ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      EXPECT_LT(longest, 12u) << text;
    }
    // No run of 8 of its characters (in any case) and no 8 characters of its encodings survive.
    for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
      EXPECT_EQ(toLower(text).find(toLower(secret.substr(at, 8))), std::string::npos) << c.echo << ": " << text;
    }
    std::string whole = base64Encode(secret);
    EXPECT_EQ(text.find(whole.substr(0, 8)), std::string::npos) << c.echo << ": " << text;
  }
}

TEST(SystemAction, DevelopmentModeOnlyLogsTheCommandLine) {
  testing::FakeSudo sudo;
  testing::LogCapture capture;
  auto st = Helpers(true, capture.logger()).action(Context::background(), HelperCall::of(kReboot));
  EXPECT_TRUE(st);
  ASSERT_EQ(capture.lines().size(), 1u);
  auto n = json::parse(capture.lines()[0]);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->find("msg")->text, "dev: would run");
  EXPECT_EQ(n->find("cmd")->text, "sudo -n /bin/systemctl reboot");
  EXPECT_TRUE(sudo.calls().empty());
}

TEST(SystemAction, AFailureIsLoggedOnceWithCombinedOutputAndTheProcessError) {
  testing::FakeSudo sudo;
  sudo.helper("systemctl", "echo 'Failed to restart x.service' >&2; echo '  more  '; exit 5");
  testing::LogCapture capture;
  auto st = Helpers(false, capture.logger())
                .action(Context::background(), HelperCall::of(kRestartUnit, {"x.service"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 5");
  ASSERT_EQ(capture.lines().size(), 1u);
  auto n = json::parse(capture.lines()[0]);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->find("level")->text, "ERROR");
  EXPECT_EQ(n->find("msg")->text, "command failed");
  EXPECT_EQ(n->find("cmd")->text, "sudo");
  ASSERT_EQ(n->find("args")->items.size(), 4u);
  EXPECT_EQ(n->find("args")->items[3].text, "x.service");
  EXPECT_EQ(n->find("out")->text, "Failed to restart x.service\n  more");
  EXPECT_EQ(n->find("err")->text, "exit status 5");
}

TEST(SystemAction, TheLimitKillsAndTheErrorHasNoPrefix) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-install-agent", "echo installing; sleep 60");
  testing::LogCapture capture;
  auto st = Helpers(false, capture.logger())
                .action(Context::background(), HelperCall{.program = std::string(kCommit.program), .args = {"commit"}, .timeout = 3s});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signal: terminated");
  EXPECT_TRUE(is(st.error(), ErrDeadlineExceeded));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find(R"("out":"installing")"), std::string::npos) << capture.lines()[0];
}

// Development mode: a call goes to the pretend helper of its program; another is only logged.
TEST(HelperCall, DevelopmentModeAsksThePretendHelperAndRunsNothing) {
  testing::FakeSudo sudo;
  testing::LogCapture capture;
  Helpers helpers(true, capture.logger());
  helpers.pretend(std::string(kWifi), [](const Context&, const HelperCall& c) -> Result<std::string> {
    if (c.args.at(0) == "forget") return fail("no such network");
    return "answer to " + c.args.at(0);
  });
  EXPECT_EQ(helpers.call(Context::background(), HelperCall::of(kWifiScan)).value_or(""), "answer to scan");
  auto refused = helpers.call(Context::background(), HelperCall::of(kWifiForget, {"Lab"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no such network");
  EXPECT_TRUE(capture.lines().empty());
  auto other = helpers.call(Context::background(), HelperCall::of(kOsCheck));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find(R"("msg":"dev: would run","cmd":"sudo -n /usr/local/bin/zentrova-os-update check"})"),
            std::string::npos)
      << capture.lines()[0];
  EXPECT_TRUE(sudo.calls().empty());
}

// The whole run of a helper and a check without rights, through each back-end: the real one runs
// them (the helper through sudo, the check as it is); the stand-in asks its pretend helpers and
// says which programs it answers for itself.
TEST(Helpers, OutputAndChecksThroughEachBackEnd) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-test", "echo partial; echo 'error: no journal' >&2; exit 2");
  sudo.program("zentrova-state", "[ \"$1\" = running ]");
  const HelperCall report{.program = "/p/zentrova-test", .timeout = 10s};
  Helpers real(false, Logger([](std::string_view) {}));
  ProcessResult r = real.output(Context::background(), report);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "error: no journal\n");
  EXPECT_EQ(r.error().text(), "exit status 2");
  EXPECT_TRUE(real.check(Context::background(), HelperCall{.program = "zentrova-state", .args = {"running"}, .timeout = 10s}));
  EXPECT_FALSE(real.check(Context::background(), HelperCall{.program = "zentrova-state", .args = {"gone"}, .timeout = 10s}));
  EXPECT_FALSE(real.answersFor("/p/zentrova-test"));
  ASSERT_EQ(sudo.calls().size(), 1u);

  testing::LogCapture capture;
  Helpers standIn(true, capture.logger());
  standIn.pretend("/p/zentrova-test", [](const Context&, const HelperCall&) -> Result<std::string> {
    return fail("error: pretend failure");
  });
  standIn.pretend("zentrova-state", [](const Context&, const HelperCall& c) -> Result<std::string> {
    if (c.args.at(0) == "running") return std::string();
    return fail("exit status 3");
  });
  EXPECT_TRUE(standIn.answersFor("/p/zentrova-test"));
  EXPECT_FALSE(standIn.answersFor("/p/zentrova-other"));
  r = standIn.output(Context::background(), report);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: pretend failure");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(standIn.check(Context::background(), HelperCall{.program = "zentrova-state", .args = {"running"}}));
  EXPECT_FALSE(standIn.check(Context::background(), HelperCall{.program = "zentrova-state", .args = {"gone"}}));
  EXPECT_TRUE(capture.lines().empty());
  // Without a pretend helper: logged as what it would run, with no output and no failure.
  r = standIn.output(Context::background(), HelperCall{.program = "/p/zentrova-other", .args = {"report"}});
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(standIn.check(Context::background(), HelperCall{.program = "zentrova-probe", .args = {"x"}}));
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_NE(capture.lines()[0].find(R"("cmd":"sudo -n /p/zentrova-other report")"), std::string::npos) << capture.lines()[0];
  EXPECT_NE(capture.lines()[1].find(R"("cmd":"zentrova-probe x")"), std::string::npos) << capture.lines()[1];
  EXPECT_EQ(sudo.calls().size(), 1u);
}

}  // namespace
}  // namespace ztv
