// The maintenance-window policy decided on a clock of the test's own: a day of ticks runs in
// milliseconds against a fake OS-update helper and a fake sudo, and the tests look at what the
// fakes were asked to do.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/agent.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_sudo.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// 2026-03-02 00:00 UTC, a Monday.
const SysTime kMidnight = SysTime(std::chrono::seconds(1772409600));

std::int64_t unix(SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper's memory lives in files: the time of its last run and whether it left a reboot
    // pending. "apply" stamps the test clock's present, read from the file "now".
    sudo.file("now", "0\n");
    sudo.file("last_apply", "0\n");
    sudo.file("reboot", "0\n");
    const std::string d = sudo.dir();
    sudo.helper("zentrova-os-update",
                "d='" + d + "'\n"
                "if [ \"$1\" = apply ]; then cp \"$d/now\" \"$d/last_apply\"; echo 1 > \"$d/reboot\";\n"
                "  echo \"$(cat \"$d/now\") zentrova-os-update apply\" >> \"$d/acts\"; fi\n"
                "echo kernel=6.6\necho os=Debian\necho pending=0\n"
                "echo last_apply=$(cat \"$d/last_apply\")\necho reboot_required=$(cat \"$d/reboot\")\n"
                "echo last_result=ok\n");
    sudo.helper("systemctl", "echo \"$(cat '" + d + "/now') systemctl $*\" >> '" + d + "/acts'");
    config::Config cfg = config::Defaults();
    cfg.StateDir = dir.path();
    cfg.Dev = false;
    cfg.Hostname = "screen-7";
    agent = buildAgent(cfg, Logger([](std::string_view) {}), stop);
    agent->osUpdates = std::make_shared<osupdate::Manager>(agent->helpers, agent->log, stop, d + "/helpers/zentrova-os-update");
    auto until = std::chrono::steady_clock::now() + 20s;  // the probe's first attempt runs in the background
    while (!agent->osUpdates->Capable() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(agent->osUpdates->Capable());
    agent->clock = [this] { return now; };
    agent->monotonic = [this] { return steadyNow; };
  }
  void TearDown() override { stop.cancel(); }

  void settings(const std::string& json) {
    agent->OnDesiredState({.Version = ++version, .Content = {"{}"}, .Settings = {json}, .UpdatedAt = Time::now()});
  }
  void helperState(SysTime lastApply, bool reboot) {
    sudo.file("last_apply", std::to_string(unix(lastApply)) + "\n");
    sudo.file("reboot", reboot ? "1\n" : "0\n");
    (void)agent->osUpdates->Status(stop);  // the manager's cached status, as the status loop keeps it
  }
  // One tick at t; returns the helper verbs and system actions it caused.
  std::vector<std::string> tick(SysTime t) {
    now = t;
    sudo.file("now", std::to_string(unix(t)) + "\n");
    std::size_t before = sudo.calls().size();
    agent->osPolicyTick(stop);
    std::vector<std::string> acts;
    auto calls = sudo.calls();
    for (std::size_t i = before; i < calls.size(); ++i) {
      const auto& args = calls[i].args;
      acts.push_back(args.size() > 2 ? args[1].substr(args[1].rfind('/') + 1) + " " + args[2] : "?");
    }
    return acts;
  }
  // A whole day of ticks, one a minute, from t; every act with its minute of the day, as the
  // fake helper and the fake systemctl wrote them down.
  std::vector<std::pair<int, std::string>> day(SysTime from) {
    std::remove((sudo.dir() + "/acts").c_str());
    for (int minute = 0; minute < 1440; ++minute) {
      now = from + std::chrono::minutes(minute);
      sudo.file("now", std::to_string(unix(now)) + "\n");
      agent->osPolicyTick(stop);
    }
    std::vector<std::pair<int, std::string>> acts;
    std::ifstream in(sudo.dir() + "/acts");
    std::int64_t at = 0;
    std::string act;
    while (in >> at && std::getline(in >> std::ws, act)) acts.emplace_back(static_cast<int>((at - unix(from)) / 60), act);
    return acts;
  }

  testing::FakeSudo sudo;
  ztv::testing::TempDir dir;
  Context stop = Context::background().withCancel();
  std::shared_ptr<Agent> agent;
  SysTime now = kMidnight;
  // The monotonic clock stands still unless a test moves it: a day of ticks takes no time on it.
  SteadyTime steadyNow = std::chrono::steady_clock::now();
  std::int64_t version = 0;
};

using Acts = std::vector<std::pair<int, std::string>>;

TEST_F(Policy, ADayOfTicksAppliesOnceInsideTheWindowAndRebootsOnlyThere) {
  agent->started = steadyNow - 3h;
  // A short window keeps the repeated reboot requests few.
  settings(R"({"timezone":"UTC","os_updates":{"mode":"auto","window_start":"02:00","window_end":"02:10"}})");
  for (int d = 0; d < 2; ++d) {  // the second day: the run of the first is 24 h old, so a new one
    Acts acts = day(kMidnight + std::chrono::hours(24 * d));
    ASSERT_FALSE(acts.empty()) << "day " << d;
    // The run at 02:00 asks for a reboot; the helper never really reboots here, so the reboot is
    // asked again at each tick until the window closes, and never outside it.
    EXPECT_EQ(acts[0], (std::pair<int, std::string>{120, "zentrova-os-update apply"})) << "day " << d;
    int applies = 0;
    for (const auto& [minute, act] : acts) {
      EXPECT_GE(minute, 120) << act;
      EXPECT_LT(minute, 130) << act;
      applies += act == "zentrova-os-update apply";
      if (act != "zentrova-os-update apply") {
        EXPECT_EQ(act, "systemctl reboot");
      }
    }
    EXPECT_EQ(applies, 1) << "day " << d << ": at most one run every 20 h";
    EXPECT_EQ(acts.size(), 1u + 10u) << "day " << d;
  }
}

TEST_F(Policy, DecisionsOfOneTick) {
  struct Case {
    const char* name;
    std::string settings;
    SysTime at;
    std::chrono::hours lastApplyAgo;
    bool rebootPending;
    std::chrono::minutes up;
    std::vector<std::string> acts;
  };
  const std::string window = R"("window_start":"02:00","window_end":"05:00")";
  const SysTime three = kMidnight + 3h;
  const Case cases[] = {
      {"window closed", R"({"timezone":"UTC","os_updates":{"mode":"auto",)" + window + "}}", kMidnight + 1h + 59min,
       48h, true, 60min, {}},
      {"not auto", R"({"timezone":"UTC","os_updates":{"mode":"manual",)" + window + "}}", three, 48h, true, 60min, {}},
      {"last apply 19 h ago: only the reboot", R"({"timezone":"UTC","os_updates":{"mode":"auto",)" + window + "}}",
       three, 19h, true, 60min, {"systemctl reboot"}},
      {"last apply 21 h ago: a new run", R"({"timezone":"UTC","os_updates":{"mode":"auto",)" + window + "}}", three,
       21h, false, 60min, {"zentrova-os-update apply", "systemctl reboot"}},
      {"reboot never", R"({"timezone":"UTC","os_updates":{"mode":"auto","reboot":"never",)" + window + "}}", three,
       19h, true, 60min, {}},
      {"reboot never after a run", R"({"timezone":"UTC","os_updates":{"mode":"auto","reboot":"never",)" + window + "}}",
       three, 21h, false, 60min, {"zentrova-os-update apply"}},
      {"up 10 min", R"({"timezone":"UTC","os_updates":{"mode":"auto",)" + window + "}}", three, 19h, true, 10min, {}},
      {"up 30 min", R"({"timezone":"UTC","os_updates":{"mode":"auto",)" + window + "}}", three, 19h, true, 30min,
       {"systemctl reboot"}},
      {"no policy: auto in the default window", R"({"timezone":"UTC"})", three, 48h, false, 60min,
       {"zentrova-os-update apply", "systemctl reboot"}},
      {"no policy, outside the default window", R"({"timezone":"UTC"})", kMidnight + 5h, 48h, false, 60min, {}},
      // 02:00 to 05:00 in Berlin (UTC+1 in March) is 01:00 to 04:00 UTC.
      {"the display's zone", R"({"timezone":"Europe/Berlin","os_updates":{"mode":"auto",)" + window + "}}",
       kMidnight + 1h + 30min, 48h, false, 60min, {"zentrova-os-update apply", "systemctl reboot"}},
      {"the display's zone, closed", R"({"timezone":"Europe/Berlin","os_updates":{"mode":"auto",)" + window + "}}",
       kMidnight + 4h + 30min, 48h, false, 60min, {}},
  };
  for (const auto& c : cases) {
    settings(c.settings);
    helperState(c.at - c.lastApplyAgo, c.rebootPending);
    agent->started = steadyNow - c.up;
    EXPECT_EQ(tick(c.at), c.acts) << c.name;
  }
}

// A board without a real-time clock starts in 1970 and sets its wall clock from the network
// minutes later: the wait after start before a maintenance reboot is counted on the monotonic
// clock, so neither that jump nor one backwards shortens or stretches it.
TEST_F(Policy, TheWaitAfterStartIsCountedOnTheMonotonicClock) {
  settings(R"({"timezone":"UTC","os_updates":{"mode":"auto","window_start":"02:00","window_end":"05:00"}})");
  const SysTime three = kMidnight + 3h;
  helperState(three - 10h, true);
  agent->started = steadyNow;
  EXPECT_EQ(tick(three), std::vector<std::string>{}) << "just started, whatever the wall clock says";
  steadyNow += 29min;
  EXPECT_EQ(tick(three + 1h), std::vector<std::string>{}) << "the wall clock jumped an hour ahead";
  steadyNow += 1min;
  EXPECT_EQ(tick(three - 365 * 24h), std::vector<std::string>{"systemctl reboot"})
      << "the wall clock went back a year";
}

}  // namespace
}  // namespace ztv::agent
