#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "base/fs.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;

// An agent outside development mode over a temporary state directory, with a fake sudo that
// records every privileged call and its log captured.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    dir = tmp.path();
    config::Config cfg = config::Defaults();
    cfg.StateDir = dir;
    cfg.Dev = false;
    cfg.Hostname = "screen-7";
    cfg.CDPURL = "http://127.0.0.1:1";
    for (const char* helper : {"zentrova-wifi", "zentrova-display", "systemctl"}) sudo.helper(helper, "exit 0");
    Logger log([this](std::string_view l) {
      std::lock_guard lk(linesMu);
      lines += l;
    });
    a = buildAgent(cfg, log, Context::background().withCancel());
  }

  void push(std::int64_t version, const std::string& settings) {
    wire::DesiredState ds{.Version = version, .Content = {R"({"default":null,"schedules":[],"source":"none"})"},
                           .Settings = {settings}, .UpdatedAt = Time::now()};
    a->OnDesiredState(ds);
  }
  bool markerPresent() {
    struct stat sb{};
    return ::stat(fs::join(dir, "show-cursor").c_str(), &sb) == 0;
  }
  // Privileged calls so far whose arguments after "sudo -n", joined by blanks, equal call.
  size_t calls(const std::string& call) {
    size_t n = 0;
    for (const auto& c : sudo.calls()) {
      std::string joined;
      for (size_t i = 1; i < c.args.size(); ++i) joined += (i > 1 ? " " : "") + c.args[i];
      n += joined == call;
    }
    return n;
  }
  size_t count(const std::string& needle) {
    std::lock_guard lk(linesMu);
    size_t n = 0;
    for (size_t p = lines.find(needle); p != std::string::npos; p = lines.find(needle, p + 1)) ++n;
    return n;
  }

  testing::FakeSudo sudo;
  testing::TempDir tmp{"ztv-apply"};  // removed after the agent is gone
  std::string dir;
  std::mutex linesMu;
  std::string lines;
  std::shared_ptr<Agent> a;
};

TEST_F(ApplyTest, CursorMarkerFollowsTheSettingAndOnlyLaterChangesRestartTheKiosk) {
  a->applyState();  // version 0: hidden whatever the settings
  EXPECT_FALSE(markerPresent());
  push(1, R"({"hide_cursor":false})");
  EXPECT_TRUE(markerPresent());
  EXPECT_EQ(fs::readFile(fs::join(dir, "show-cursor")).value_or(""), "1\n");
  EXPECT_EQ(calls("/bin/systemctl restart zentrova-kiosk.service"), 0u);
  push(2, R"({"hide_cursor":true})");
  EXPECT_FALSE(markerPresent());
  EXPECT_EQ(calls("/bin/systemctl restart zentrova-kiosk.service"), 1u);
}

TEST_F(ApplyTest, StaleDesiredStateIsDroppedSilently) {
  push(5, "{}");
  EXPECT_EQ(count("\"desired state\""), 1u);
  push(5, R"({"hide_cursor":false})");
  push(4, "{}");
  EXPECT_EQ(count("\"desired state\""), 1u);
  EXPECT_EQ(a->store->Version(), 5);
}

TEST_F(ApplyTest, WifiCountryIsAppliedOnceInCapitals) {
  push(1, R"({"wifi_country":"de"})");
  push(2, R"({"wifi_country":" de "})");
  EXPECT_EQ(calls("/usr/local/bin/zentrova-wifi country DE"), 1u);
  push(3, R"({"wifi_country":"germany"})");
  push(4, R"({"wifi_country":"de"})");
  EXPECT_EQ(calls("/usr/local/bin/zentrova-wifi country DE"), 1u);  // still the country applied last
  EXPECT_EQ(sudo.calls().size(), 1u);  // the rejected code reached no helper
}

TEST_F(ApplyTest, FirstScreenHoursDecisionOffSwitchesTheDisplayOffButOnIsLeftAlone) {
  // Screen hours that exclude the present minute in UTC: off now.
  auto now = std::chrono::system_clock::now();
  auto minute = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count() % 1440;
  auto hhmm = [](long m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", (m % 1440) / 60, m % 60);
    return std::string(buf);
  };
  push(1, R"({"timezone":"UTC","screen_on":")" + hhmm(minute + 60) + R"(","screen_off":")" + hhmm(minute + 120) + "\"}");
  EXPECT_EQ(calls("/usr/local/bin/zentrova-display off"), 1u);
  EXPECT_EQ(calls("/usr/local/bin/zentrova-display on"), 0u);
  // Always-on settings: the change to on is acted on, since it is not the first decision.
  push(2, "{}");
  EXPECT_EQ(calls("/usr/local/bin/zentrova-display on"), 1u);
  push(3, "{}");
  EXPECT_EQ(calls("/usr/local/bin/zentrova-display on"), 1u);
}

TEST_F(ApplyTest, PolicyFileCarriesTheModeOnOneLine) {
  push(1, "{}");
  EXPECT_EQ(fs::readFile(fs::join(dir, "os-update.policy")).value_or(""), "mode=auto\n");
  push(2, R"({"os_updates":{"mode":"manual\nreboot=always"}})");
  EXPECT_EQ(fs::readFile(fs::join(dir, "os-update.policy")).value_or(""), "mode=manual%0Areboot%3Dalways\n");
  // Control characters must not turn into "auto" for the helper while the agent reads another mode.
  push(3, R"({"os_updates":{"mode":"au\u0000t\to"}})");
  EXPECT_EQ(fs::readFile(fs::join(dir, "os-update.policy")).value_or(""), "mode=au%00t%09o\n");
  struct stat sb{};
  ASSERT_EQ(::stat(fs::join(dir, "os-update.policy").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_NE(::access(fs::join(dir, "os-update.policy.tmp").c_str(), F_OK), 0);
}

// States that arrive on two threads at once (the session and the view loop, say) must leave the
// screen on the newest: without the apply lock, one thread can read the store, the other apply a
// newer state, and the first then put its older reading on the view, the player and the cursor.
TEST_F(ApplyTest, StatesAppliedFromTwoThreadsAtOnceLeaveTheNewestOnTheScreen) {
  std::atomic<std::int64_t> next{1};
  for (int round = 0; round < 150; ++round) {
    std::barrier start(2);
    auto pushOne = [&] {
      start.arrive_and_wait();
      std::int64_t v = next++;
      push(v, v % 2 ? R"({"hide_cursor":true})" : "{}");
    };
    std::thread other(pushOne);
    pushOne();
    other.join();
    std::int64_t newest = a->store->Version();
    ASSERT_EQ(newest, next - 1);
    ASSERT_EQ(a->local->View().Version, newest) << "round " << round;
    ASSERT_EQ(a->player->Status().StateVersion, newest) << "round " << round;
    ASSERT_EQ(markerPresent(), !a->store->Settings().HideCursor) << "round " << round;
  }
}

// An SD card wears with every write: a state that leaves the policy as it was does not rewrite it.
TEST_F(ApplyTest, AnUnchangedPolicyFileIsNotWrittenAgain) {
  std::string policy = fs::join(dir, "os-update.policy");
  auto inode = [](const std::string& path) {
    struct stat sb{};
    return ::stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
  };
  push(1, "{}");
  ino_t first = inode(policy);
  ASSERT_NE(first, 0u);
  push(2, R"({"volume":3})");
  EXPECT_EQ(inode(policy), first);
  EXPECT_NE(fs::readFile(fs::join(dir, "state.json")).value_or("").find(R"("version":2)"), std::string::npos);
  push(3, R"({"os_updates":{"mode":"manual"}})");
  EXPECT_NE(inode(policy), first);
  EXPECT_EQ(fs::readFile(policy).value_or(""), "mode=manual\n");
}

}  // namespace
}  // namespace ztv::agent
