// The agent record: owns one instance of every component for the life of the process and
// implements the session's Handler.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "agent/tasks.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "cloud/client.hpp"
#include "cloud/records.hpp"
#include "config/config.hpp"
#include "identity/identity.hpp"
#include "local/server.hpp"
#include "osupdate/manager.hpp"
#include "player/player.hpp"
#include "probe/probe.hpp"
#include "sshaccess/sshaccess.hpp"
#include "state/store.hpp"
#include "system/system.hpp"
#include "update/update.hpp"
#include "wifi/wifi.hpp"

namespace ztv::agent {

// Fixed waits of the agent. Tests shrink them through ZTV_TEST_TIME_SCALE so that reconnect
// back-off and pairing retries run in seconds.
struct Timing {
  Duration reconnectBase = std::chrono::seconds(1);
  Duration reconnectCap = std::chrono::seconds(60);
  Duration jitterFloor = std::chrono::seconds(5);
  Duration pairRetry = std::chrono::seconds(5);
  Duration viewPeriod = std::chrono::seconds(30);
  Duration screenHoursPeriod = std::chrono::seconds(60);
  Duration applyLimit = std::chrono::seconds(30);
  static Timing scaled(double factor);
};

// A uniformly random duration in [0, max(d / 2, floor)).
Duration reconnectJitter(Duration d, Duration floor = std::chrono::seconds(5));

class Agent : public cloud::Handler {
 public:
  // Handler
  void OnCommand(const cloud::Command& cmd) override;
  void OnDesiredState(const cloud::DesiredState& ds) override;
  std::pair<cloud::Telemetry, cloud::Player> StatusNow() override;

  Done pair(const Context& ctx);
  void runSession(const Context& ctx, const identity::Identity& id);
  void applyState();
  void applyCursor(const Context& ctx, bool hide);
  void applyScreenHours(const Context& ctx);
  void applyWifiCountry(const Context& ctx, const std::string& code);
  void viewLoop(const Context& ctx);
  void screenHoursLoop(const Context& ctx);
  void osStatusLoop(const Context& ctx);
  void osPolicyLoop(const Context& ctx);
  void updateLoop(const Context& ctx);
  void writeOSPolicyFile();
  std::string displayName() const;

  config::Config cfg;
  Logger log;
  std::shared_ptr<cloud::Client> cloud;
  std::shared_ptr<local::Server> local;
  std::shared_ptr<state::Store> st;
  std::shared_ptr<wifi::Manager> wifi;
  std::string wifiCC;
  std::shared_ptr<sshaccess::Manager> ssh;
  std::shared_ptr<osupdate::Manager> osu;
  std::shared_ptr<probe::Probe> diagProbe;
  Time started;
  bool cursorInit = false;
  std::optional<bool> screenOn;
  bool screenOnce = false;
  std::shared_ptr<player::Player> pl;
  std::shared_ptr<system::System> sys;
  std::shared_ptr<update::Updater> upd;
  cloud::Hardware hw;
  mutable std::mutex mu;
  std::shared_ptr<cloud::Session> session;
  bool online = false;

  Timing timing;
  Tasks tasks;
  Context stop = Context::background();  // ended by SIGINT or SIGTERM

 private:
  void handleCommand(const cloud::Command& cmd);
  void onConnected(const std::shared_ptr<cloud::Session>& s, const identity::Identity& id, Duration& base);
  void unpair(const Error& reason);
  void setOnline(bool on);
};

// Builds the agent and its components in their fixed order. The updater counts a fresh
// self-update here; after it has rolled a failed one back the result is null and the process
// should end with update::kRolledBackExitStatus.
std::shared_ptr<Agent> buildAgent(const config::Config& cfg, const Logger& log, const Context& stop);

// Runs the whole agent: startup, main loop and orderly stop. Returns the exit status.
int run(int argc, char** argv);

}  // namespace ztv::agent
