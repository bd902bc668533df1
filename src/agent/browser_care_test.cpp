// Browser care through the agent on clocks of the test's own, against a fake sudo (its systemctl
// writes down each kiosk restart) and made-up memory figures: the planned refresh once a day at
// the quiet time or in the screen's dark hours, never while a remote command runs, and memory
// pressure met with a reload and then a restart, none of it counted as a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/agent.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// 2026-03-02 00:00 UTC, a Monday.
const SysTime kMidnight = SysTime(std::chrono::seconds(1772409600));

class Care : public ::testing::Test {
 public:
  void SetUp() override {
    const std::string d = sudo.dir();
    // A kiosk restart is written down, then waits while the file "hold" exists: a remote command
    // that is still running.
    sudo.helper("systemctl", "echo \"$(cat '" + d + "/now') systemctl $*\" >> '" + d + "/acts'\n"
                             "while [ -e '" + d + "/hold' ]; do sleep 0.02; done");
    sudo.file("now", "0\n");
    config::Config cfg = config::Defaults();
    cfg.StateDir = dir.path();
    cfg.Dev = false;
    cfg.Hostname = "screen-7";
    cfg.CDPURL = "http://127.0.0.1:1";  // no browser answers: the restart's wait ends with its limit
    agent = buildAgent(cfg, lines.logger(), stop);
    agent->timing.browserBack = 200ms;
    agent->clock = [this] { return now; };
    agent->monotonic = [this] { return steadyNow; };
    agent->meminfo = [this] { return memory; };
  }
  void TearDown() override {
    stop.cancel();
    if (HasFailure()) std::cerr << "agent log:\n" << lines.text();
  }

  void state(const std::string& content, const std::string& settings) {
    agent->OnDesiredState({.Version = ++version, .Content = {content}, .Settings = {settings}, .UpdatedAt = Time::now()});
  }
  void at(SysTime t, SteadyTime mono) {
    now = t;
    steadyNow = mono;
    sudo.file("now", std::to_string(std::chrono::duration_cast<std::chrono::minutes>(t - kMidnight).count()) + "\n");
  }
  // Kiosk restarts written down by the fake systemctl, as minutes since kMidnight.
  std::vector<int> restarts() {
    std::vector<int> out;
    std::ifstream in(sudo.dir() + "/acts");
    int minute = 0;
    std::string rest;
    while (in >> minute && std::getline(in, rest)) {
      if (rest.find("restart zentrova-kiosk.service") != std::string::npos) out.push_back(minute);
    }
    return out;
  }
  // Days of ticks, one a minute from noon of kMidnight's day, with the screen-hours step before
  // each as the screen-hours loop takes it; the browser has run for two days when they start.
  void days(int count) {
    SteadyTime mono = std::chrono::steady_clock::now() + 48h;
    for (int minute = 12 * 60; minute < 12 * 60 + count * 24 * 60; ++minute) {
      at(kMidnight + std::chrono::minutes(minute), mono + std::chrono::minutes(minute));
      agent->applyState();
      agent->careTick(stop);
    }
  }

  testing::FakeSudo sudo;
  ztv::testing::TempDir dir;
  ztv::testing::LogCapture lines;
  Context stop = Context::background().withCancel();
  std::shared_ptr<Agent> agent;
  SysTime now = kMidnight;
  SteadyTime steadyNow = std::chrono::steady_clock::now();
  telemetry::Memory memory{.totalKiB = 1'000'000, .availableKiB = 800'000};
  std::int64_t version = 0;
};

const char* kNothing = R"({"default":null,"schedules":[],"source":"none"})";

TEST_F(Care, RefreshOnceADayAtTheQuietTime) {
  state(kNothing, R"({"timezone":"UTC"})");
  days(2);
  EXPECT_EQ(restarts(), (std::vector<int>{4 * 60 + 1440, 4 * 60 + 2 * 1440}));
  EXPECT_EQ(lines.count(R"("msg":"browser refresh","reason":"quiet time")"), 2u);
  EXPECT_EQ(agent->player->plannedRestarts(), 2);
  EXPECT_EQ(agent->player->Status().Restarts24h, 0);  // no failure
}

TEST_F(Care, RefreshInTheScreensDarkHoursOnly) {
  state(kNothing, R"({"timezone":"UTC","screen_on":"06:00","screen_off":"22:00"})");
  days(2);
  // Once each evening when the screen goes dark; not again after midnight, not at 04:00.
  EXPECT_EQ(restarts(), (std::vector<int>{22 * 60, 22 * 60 + 1440}));
  EXPECT_EQ(lines.count(R"("msg":"browser refresh","reason":"screen hours off")"), 2u);
}

TEST_F(Care, NoRefreshWhileARemoteCommandRuns) {
  state(kNothing, R"({"timezone":"UTC"})");
  SteadyTime old = std::chrono::steady_clock::now() + 48h;
  at(kMidnight + 4h - 1min, old);
  sudo.file("hold", "");
  agent->OnCommand({.ID = "c1", .Type = "restart_player"});
  ASSERT_TRUE(ztv::testing::eventually([&] { return !restarts().empty(); }));  // the command's restart runs
  for (int minute = 0; minute < 5; ++minute) {
    at(kMidnight + 4h + std::chrono::minutes(minute), old + std::chrono::minutes(minute));
    agent->careTick(stop);
  }
  EXPECT_EQ(lines.count("browser refresh"), 0u);
  std::filesystem::remove(sudo.dir() + "/hold");
  ASSERT_TRUE(agent->waitTasks(10s));
  at(kMidnight + 4h + 5min, old + 5min);
  agent->careTick(stop);
  // The command's restart, then the planned one once the command has ended.
  EXPECT_EQ(restarts(), (std::vector<int>{239, 245}));
  EXPECT_EQ(lines.count(R"("msg":"browser refresh","reason":"quiet time")"), 1u);
}

// An agent that has just started (updated, restarted) beside a kiosk whose start systemctl prints
// as `printed`, ticking from 03:50 to 04:20: the kiosk restarts, as minutes since kMidnight. The
// service manager is asked once, not at every tick.
std::vector<int> refreshesOfAYoungAgent(Care& t, const std::string& printed) {
  t.state(kNothing, R"({"timezone":"UTC"})");
  t.sudo.program("systemctl", "echo x >> '" + t.sudo.dir() + "/asked'\necho '" + printed + "'");
  for (int minute = 0; minute < 30; ++minute) {
    t.at(kMidnight + 3h + 50min + std::chrono::minutes(minute), t.agent->started + std::chrono::minutes(minute));
    t.agent->careTick(t.stop);
  }
  std::ifstream asked(t.sudo.dir() + "/asked");
  std::string all((std::istreambuf_iterator<char>(asked)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "x\n");
  return t.restarts();
}

std::string unixTime(SysTime t) {
  return "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

TEST_F(Care, ABrowserOlderThanTheAgentIsRefreshedAtTheQuietTime) {
  EXPECT_EQ(refreshesOfAYoungAgent(*this, unixTime(kMidnight - 48h)), std::vector<int>{240});
  EXPECT_EQ(lines.count(R"("msg":"browser refresh","reason":"quiet time","browser_age":187200000000000)"), 1u);
}

TEST_F(Care, ABrowserStartedLessThanADayAgoIsLeftAlone) {
  EXPECT_TRUE(refreshesOfAYoungAgent(*this, unixTime(kMidnight - 12h)).empty());
}

TEST_F(Care, WhereTheServiceManagerCannotTellTheAgentsStartCounts) {
  EXPECT_TRUE(refreshesOfAYoungAgent(*this, "").empty());
  EXPECT_EQ(lines.count(R"("msg":"kiosk start unknown","err":"the kiosk has not started")"), 1u);
}

// A website under memory pressure: after a minute a reload (which fails here, no browser), a
// minute later a kiosk restart, each line with what was seen.
TEST_F(Care, MemoryPressureReloadsThenRestarts) {
  state(R"({"default":{"id":"w","name":"site","type":"website","config":{"url":"http://127.0.0.1:1/"}},)"
        R"("schedules":[],"source":"default"})",
        R"({"timezone":"UTC"})");
  memory = {.totalKiB = 1'000'000, .availableKiB = 50'000};  // 48 MiB of 976, below 100 MiB
  SteadyTime t = std::chrono::steady_clock::now();
  for (int tick = 0; tick <= 12; ++tick) {
    at(kMidnight + 12h, t + kMemoryCheckEvery * tick);
    agent->careTick(stop);
  }
  auto seen = R"("available_mib":48,"total_mib":976,"threshold_mib":100})";
  EXPECT_EQ(lines.count(std::string(R"("msg":"memory low; reloading page",)") + seen), 1u);
  EXPECT_EQ(lines.count(std::string(R"("msg":"memory low; restarting browser",)") + seen), 1u);
  EXPECT_EQ(restarts().size(), 1u);
  EXPECT_EQ(agent->player->Status().Restarts24h, 0);
}

TEST_F(Care, RefreshAndMemoryCareCanBeTurnedOff) {
  agent->config.BrowserRefreshAt = -1;
  agent->config.MemoryLow = {};
  state(kNothing, R"({"timezone":"UTC"})");
  memory = {.totalKiB = 1'000'000, .availableKiB = 1'000};
  days(1);
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(lines.count("memory low"), 0u);
}

}  // namespace
}  // namespace ztv::agent
