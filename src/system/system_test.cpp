// System actions through a fake sudo: every operation's command line, the limit, the failure log
// and development mode.
#include "system/system.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "base/process_helper.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/temp_dir.hpp"
#include "testing/log_capture.hpp"
#include "testing/run.hpp"

// A path of this build, generated beside the test (ztv_test_paths).
extern const char kHelpersDir[];

namespace ztv::system {
namespace {

using namespace std::chrono_literals;

const Context bg = Context::background();

TEST(System, EveryOperationRunsItsCommandLine) {
  testing::FakeSudo sudo;
  for (auto name : {"systemctl", "zentrova-display", "zentrova-install-agent"}) sudo.helper(name, "exit 0");
  testing::LogCapture capture;
  System s(std::make_shared<Helpers>(false, capture.logger()), "kiosk.service", "/opt/display/zentrova-display");
  std::string sha(64, 'a');
  ASSERT_TRUE(s.RestartKiosk(bg));
  ASSERT_TRUE(s.Reboot(bg));
  ASSERT_TRUE(s.RestartAgent(bg));
  ASSERT_TRUE(s.DisplayPower(bg, true));
  ASSERT_TRUE(s.DisplayPower(bg, false));
  std::string signature = std::string(86, 'A') + "==";
  ASSERT_TRUE(s.InstallAgent(bg, "/var/lib/zentrova/update/ztv-agent.new", sha, signature));
  ASSERT_TRUE(s.RollbackAgent(bg));
  ASSERT_TRUE(s.CommitAgent(bg));
  using V = std::vector<std::string>;
  const std::string install = "/usr/local/bin/zentrova-install-agent";
  std::vector<V> want = {
      {"-n", "/bin/systemctl", "restart", "kiosk.service"},
      {"-n", "/bin/systemctl", "reboot"},
      {"-n", "/bin/systemctl", "restart", "--no-block", "ztv-agent.service"},
      {"-n", "/opt/display/zentrova-display", "on"},
      {"-n", "/opt/display/zentrova-display", "off"},
      {"-n", install, "install", "/var/lib/zentrova/update/ztv-agent.new", sha, signature},
      {"-n", install, "rollback"},
      {"-n", install, "commit"},
  };
  auto calls = sudo.calls();
  ASSERT_EQ(calls.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].args, want[i]);
    EXPECT_EQ(calls[i].input, "");
  }
  EXPECT_TRUE(capture.lines().empty());
}

TEST(System, AFailureIsLoggedOnceAndTheLimitKills) {
  testing::FakeSudo sudo;
  sudo.helper("systemctl", "echo 'Unit kiosk.service not found.' >&2; exit 5");
  testing::LogCapture capture;
  System s(std::make_shared<Helpers>(false, capture.logger()), "kiosk.service", "/usr/local/bin/zentrova-display");
  auto st = s.RestartKiosk(bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 5");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find(R"("msg":"command failed","cmd":"sudo","args":["-n","/bin/systemctl","restart","kiosk.service"],"out":"Unit kiosk.service not found.","err":"exit status 5")"),
            std::string::npos)
      << capture.lines()[0];
  sudo.helper("zentrova-display", "sleep 60");
  // The caller's context ends the command as the row's limit would: long enough for the fake sudo
  // to start on a loaded machine, short enough for a test.
  auto slow = s.DisplayPower(bg.withTimeout(3s), false);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "signal: terminated");
  // A missing sudo rule is an ordinary failure of the process.
  auto missing = s.CommitAgent(bg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exit status 1");
}

TEST(System, DevelopmentModeLogsWhatItWouldRun) {
  testing::FakeSudo sudo;
  testing::LogCapture capture;
  System s(std::make_shared<Helpers>(true, capture.logger()), "zentrova-kiosk.service", "/usr/local/bin/zentrova-display");
  ASSERT_TRUE(s.RestartKiosk(bg));
  ASSERT_TRUE(s.Reboot(bg));
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_NE(capture.lines()[0].find(R"("msg":"dev: would run","cmd":"sudo -n /bin/systemctl restart zentrova-kiosk.service"})"),
            std::string::npos)
      << capture.lines()[0];
  EXPECT_NE(capture.lines()[1].find(R"("cmd":"sudo -n /bin/systemctl reboot")"), std::string::npos);
  EXPECT_TRUE(sudo.calls().empty());
}

// The kiosk's start as systemctl prints it, read without sudo; anything else it may print is an
// error, never a made-up time.
TEST(System, KioskStartedAtReadsTheUnitsStartWithoutRights) {
  struct Case {
    const char* printed;
    int status;
    std::optional<std::int64_t> want;  // seconds since the epoch
  } cases[] = {
      {"@1766052000", 0, 1766052000},
      {"@0", 0, 0},
      {"", 0, std::nullopt},  // never active
      {"Fri 2026-12-18 10:00:00 UTC", 0, std::nullopt},
      {"@-5", 0, std::nullopt},
      {"@99999999999999999999999", 0, std::nullopt},
      {"@99999999999", 0, std::nullopt},  // past what the clock holds in nanoseconds
      {"@9223372035", 0, 9223372035},     // the last whole second it holds
      {"@1766052000", 1, std::nullopt},  // systemctl failed
  };
  for (const auto& c : cases) {
    testing::FakeSudo sudo;
    // Anything but the one question is answered with a failure.
    sudo.program("systemctl",
                 "[ \"$*\" = 'show --property=ActiveEnterTimestamp --timestamp=unix --value kiosk.service' ] || "
                 "exit 9\necho '" + std::string(c.printed) + "'\nexit " + std::to_string(c.status));
    testing::LogCapture capture;
    System s(std::make_shared<Helpers>(false, capture.logger()), "kiosk.service", "");
    auto at = s.KioskStartedAt(bg);
    EXPECT_EQ(at.has_value(), c.want.has_value()) << c.printed;
    if (at && c.want) {
      EXPECT_EQ(at->time_since_epoch(), std::chrono::seconds(*c.want)) << c.printed;
    }
    EXPECT_TRUE(sudo.calls().empty());
  }
}

// The packaged OS-update helper, run as sudo runs it: in its own session (the agent may not signal a
// root process) with sudo passing SIGTERM on. Its apt hangs; the call's time-out ends the helper and
// with it everything it started, where a SIGKILL of sudo alone would have left them running.
TEST(HelperTimeOut, EndsTheRootHelperAndItsToolsThroughSudo) {
  testing::FakeSudo sudo;
  testing::TempDir root("ztv-helper-root");
  std::string pids = root.file("apt.pids");
  sudo.program("apt-get", "[ \"$1\" = update ] || exit 0; echo $$ >>'" + pids +
                              "'; (sleep 300; echo late >>'" + pids + "') & sleep 300");
  sudo.helper("zentrova-os-update", "trap 'kill -TERM $child' TERM; ZENTROVA_TEST_ROOT='" + root.path() +
                                        "' setsid '" + kHelpersDir + "/zentrova-os-update' \"$@\" & child=$!; "
                                        "wait $child; wait $child");
  auto out = callHelper(Context::background(),
                        HelperCall{.program = "/usr/local/bin/zentrova-os-update", .args = {"check"}, .timeout = 3s});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("timed out: ")) << out.error().text();
  auto text = fs::readFile(pids);
  ASSERT_TRUE(text) << "apt never started";
  pid_t apt = std::atoi(text->c_str());
  ASSERT_GT(apt, 0);
  EXPECT_TRUE(testing::processEnds(apt));  // gone, or a zombie waiting for init
  EXPECT_EQ(fs::readFile(pids).value_or(""), *text) << "a tool of the helper outlived the call";
}

}  // namespace
}  // namespace ztv::system
