// The agent record: owns one instance of every component for the life of the process and
// implements the session's Handler.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/tasks.hpp"
#include "agent/memory_policy.hpp"
#include "agent/watchdog.hpp"
#include "base/context.hpp"
#include "base/timed_mutex.hpp"
#include "base/log.hpp"
#include "cloud/client.hpp"
#include "config/config.hpp"
#include "diag/diag.hpp"
#include "identity/identity.hpp"
#include "local/server.hpp"
#include "media/cache.hpp"
#include "osupdate/manager.hpp"
#include "player/player.hpp"
#include "player/screen_check.hpp"
#include "probe/probe.hpp"
#include "sshaccess/sshaccess.hpp"
#include "state/store.hpp"
#include "system/system.hpp"
#include "telemetry/telemetry.hpp"
#include "update/update.hpp"
#include "wifi/wifi.hpp"
#include "wire/records.hpp"

namespace ztv::agent {

// Fixed waits of the agent. In development mode tests shrink them through ZTV_TEST_TIME_SCALE so
// that reconnect back-off and pairing retries run in seconds.
struct Timing {
  Duration reconnectBase = std::chrono::seconds(1);
  Duration reconnectCap = std::chrono::seconds(60);
  Duration jitterFloor = std::chrono::seconds(5);
  Duration pairRetry = std::chrono::seconds(5);
  Duration viewPeriod = std::chrono::seconds(30);
  Duration screenHoursPeriod = std::chrono::seconds(60);
  Duration applyLimit = std::chrono::seconds(30);
  Duration commandLimit = std::chrono::seconds(120);
  Duration identifyFor = std::chrono::seconds(10);
  Duration diagHelperWait = std::chrono::seconds(40);  // for the diagnostics helper to be usable
  Duration mediaRetry = std::chrono::seconds(30);      // the first wait after a failed media download
  // Maintenance loops.
  Duration updateFirst = std::chrono::seconds(120);
  Duration osStatusFirst = std::chrono::seconds(180);
  Duration osCheckEvery = std::chrono::hours(6);
  Duration policyFirst = std::chrono::seconds(300);
  Duration policyEvery = std::chrono::seconds(60);
  Duration applyMinAge = std::chrono::hours(20);         // between two OS update runs of the policy
  Duration rebootAfterStart = std::chrono::minutes(30);  // before a maintenance reboot
  // Browser care: memory pressure and the planned refresh.
  Duration careEvery = kMemoryCheckEvery;
  Duration browserBack = std::chrono::minutes(2);  // after a restart on purpose, for the new browser to answer
  static Timing scaled(double factor);
};

// The most remote commands that run at once. A flood of commands from the control plane must not
// turn into a flood of threads on a small board.
inline constexpr std::size_t kCommandLimit = 8;
// The commands that bring a device back or up to date (reboot, player restart, agent and OS
// updates) each have slots of their own: however busy the other commands are, these still run.
inline constexpr std::size_t kVitalCommandLimit = 2;

// A uniformly random duration in [0, max(d / 2, floor)).
Duration reconnectJitter(Duration d, Duration floor = std::chrono::seconds(5));

// The configured periods made safe to wait on: a zero, negative or tiny period would make its
// loop spin, so each is raised to a floor (or its default when not positive).
config::Config withSafePeriods(config::Config config);

// The zone the screen's day is read in: the display's when it names a known zone, else "" (the
// device's).
std::string screenZone(const state::Settings& settings);

class Agent : public cloud::Handler, public std::enable_shared_from_this<Agent> {
 public:
  explicit Agent(Context stopContext) : stop(std::move(stopContext)) {}

  // Handler
  void OnCommand(const wire::Command& command) override;
  void OnDesiredState(wire::DesiredState desired) override;
  std::pair<wire::Telemetry, wire::Player> StatusNow() override;
  // What the diagnostics bundle needs from the agent; its readiness test waits up to 40 s within
  // the collection's context.
  diag::Options diagOptions();

  Done pair(const Context& ctx);
  void runSession(const Context& ctx, const identity::Identity& id);
  void applyState();
  void viewLoop(const Context& ctx);
  void screenHoursLoop(const Context& ctx);
  void osStatusLoop(const Context& ctx);
  void osPolicyLoop(const Context& ctx);
  void updateLoop(const Context& ctx);
  void osPolicyTick(const Context& ctx);
  void maybeRebootForUpdates(const Context& ctx, const state::Policy& policy, const std::string& zone,
                             const osupdate::UpdateStatus& status);
  void writeOSPolicyFile();
  // Browser care (browser_care.cpp): every careEvery, memory pressure and the planned refresh.
  void browserCareLoop(const Context& ctx);
  void careTick(const Context& ctx);
  std::string displayName() const;
  // Starts the background loops on the agent's tasks; they hold the agent by shared ownership.
  static void startLoops(const std::shared_ptr<Agent>& agent);
  // Waits, at most limit, for every task of the agent to end.
  bool waitTasks(std::chrono::steady_clock::duration limit);

  // Components, written while the agent is built and read-only afterwards.
  config::Config config;
  Logger log;
  // The privileged calls, real or the development stand-in, chosen once at start-up and shared by
  // every component that calls a helper.
  std::shared_ptr<Helpers> helpers;
  std::shared_ptr<cloud::Client> cloud;
  std::shared_ptr<local::Server> local;
  std::shared_ptr<state::Store> store;
  std::shared_ptr<media::Cache> media;
  std::shared_ptr<wifi::Manager> wifi;
  std::shared_ptr<sshaccess::Manager> ssh;
  std::shared_ptr<osupdate::Manager> osUpdates;
  std::shared_ptr<probe::Probe> diagProbe;
  // When startup built the components, on the monotonic clock: the time since then must not jump
  // when a board without a real-time clock sets its wall clock.
  SteadyTime started;
  // The clocks of the maintenance decisions, the wall clock for the window and the monotonic one
  // for durations; tests run a day of them on clocks of their own.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  std::function<SteadyTime()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // The board's memory figures as browser care reads them; tests give figures of their own.
  std::function<telemetry::Memory()> meminfo = [] { return telemetry::memory(""); };
  std::shared_ptr<player::Player> player;
  std::shared_ptr<player::ScreenCheck> screenCheck;  // started only with a positive interval
  std::shared_ptr<system::System> system;
  std::shared_ptr<update::Updater> updater;  // none when its configuration failed
  wire::Hardware hardware;
  Liveness pulse;  // beaten by the view loop; systemd's watchdog is petted only while it beats
  Timing timing;
  Context stop;                          // ended by SIGINT or SIGTERM; every task derives from it
  Tasks tasks;                           // loops, timers and one-off work
  Tasks commandTasks{kCommandLimit};     // remote commands, but for the vital ones below
  std::map<std::string, Tasks, std::less<>> vitalCommandTasks = vitalGroups({"reboot", "restart_player", "os.apply",
                                                                          "update_agent"});

  // One group of kVitalCommandLimit tasks for each command type given.
  static std::map<std::string, Tasks, std::less<>> vitalGroups(std::initializer_list<const char*> types) {
    std::map<std::string, Tasks, std::less<>> groups;
    for (const char* type : types) groups.try_emplace(type, kVitalCommandLimit);
    return groups;
  }

  // Clears the identify overlay identifyFor from now, on the one timer task of all overlays.
  void endIdentifyLater();

  // Marks the country the boot configuration applied, so desired states do not apply it again.
  void noteWifiCountry(const std::string& code);

 private:
  void handleCommand(const wire::Command& command, const std::shared_ptr<cloud::Session>& session);
  void applyCursor(const Context& ctx, bool hide);
  void applyScreenHours(const Context& ctx);
  void applyWifiCountry(const Context& ctx, const std::string& country);
  void onConnected(const std::shared_ptr<cloud::Session>& session, const identity::Identity& id, Duration& base);
  void unpair(const Error& reason);
  void setOnline(bool on);
  std::shared_ptr<cloud::Session> currentSession() const;
  Tasks& commandSlots(std::string_view type);
  void clearIdentifyOverlays();
  bool takeLostApplication();
  void memoryTick(const Context& ctx);
  void refreshTick(const Context& ctx);
  std::optional<std::chrono::system_clock::time_point> kioskStarted(const Context& ctx);
  bool commandRunning() const;
  bool screenSwitchedOff() const;

  // Guards the live session and the remembered decisions below; held only while they are read
  // or written.
  mutable std::mutex mutex_;
  std::shared_ptr<cloud::Session> session_;
  std::string wifiCountry_;     // last country applied, upper case
  bool cursorChanged_ = false;  // the marker was changed once since start
  std::optional<bool> screenOn_;
  bool screenActedOn_ = false;  // the first change of the screen decision was acted on
  bool applyLost_ = false;      // an application gave up waiting for the lock; the view loop redoes it
  // Serialises the decide-and-act steps (check the cursor marker, change it, restart the kiosk;
  // decide the screen power and switch it; hand the live content to the player): run from the
  // session, the view loop and the screen-hours loop at once they would act on stale decisions.
  TimedMutex applyMutex_;

  // The ends of the identify overlays still to come, in time order, and whether the timer task
  // that clears them runs: overlays take neither a command slot nor a thread each.
  std::mutex identifyMutex_;
  std::deque<SteadyTime> identifyEnds_;
  bool identifyTimer_ = false;

  // Browser care's memory, used by the one task that runs careTick.
  MemoryPolicy memoryCare_;
  std::optional<SteadyTime> lastRefresh_;
  // The kiosk's start as the service manager last told it, and the player's view of the browser
  // (its own restarts and the planned ones) when it did: asked again only once that has changed.
  struct KioskStart {
    SteadyTime browserSince;
    std::int64_t plannedRestarts = 0;
    std::optional<std::chrono::system_clock::time_point> at;
  };
  std::optional<KioskStart> kioskStart_;
};

// Builds the agent and its components in their fixed order. The updater counts a fresh
// self-update here; after it has rolled a failed one back the result is null and the process
// should end with update::kRolledBackExitStatus.
std::shared_ptr<Agent> buildAgent(const config::Config& config, const Logger& log, const Context& stop);

// Runs the whole agent: startup, main loop and orderly stop. stop is the root of every context of the
// agent; SIGINT and SIGTERM cancel it. Returns the exit status.
int run(int argc, char** argv, const Context& stop);

}  // namespace ztv::agent
