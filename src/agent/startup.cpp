// Process start: configuration, state directory, components in their fixed order, the local
// listener, background tasks, the main loop (pairing or session) and the orderly stop.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <ztv/version.hpp>

#include "agent/agent.hpp"
#include "agent/media_source.hpp"
#include "base/fs.hpp"
#include "base/sdnotify.hpp"
#include "base/stop_signals.hpp"
#include "base/strings.hpp"
#include "helper/table.hpp"
#include "local/http_server.hpp"
#include "telemetry/telemetry.hpp"

namespace ztv::agent {

using namespace std::chrono_literals;

Timing Timing::scaled(double f) {
  Timing t;
  auto scale = [f](Duration d) { return Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * f)); };
  t.reconnectBase = scale(t.reconnectBase);
  t.reconnectCap = scale(t.reconnectCap);
  t.jitterFloor = scale(t.jitterFloor);
  t.pairRetry = scale(t.pairRetry);
  t.diagHelperWait = scale(t.diagHelperWait);
  t.mediaRetry = scale(t.mediaRetry);
  return t;
}

namespace {

// Installer and restarter adapters: the system actions serve the updater and the player.
class SystemInstaller : public update::Installer {
 public:
  explicit SystemInstaller(std::shared_ptr<system::System> s) : s_(std::move(s)) {}
  Done CommitAgent(const Context& ctx) override { return s_->CommitAgent(ctx); }
  Done InstallAgent(const Context& ctx, const std::string& path, const std::string& sha256,
                    const std::string& signature) override {
    return s_->InstallAgent(ctx, path, sha256, signature);
  }
  Done RollbackAgent(const Context& ctx) override { return s_->RollbackAgent(ctx); }

 private:
  std::shared_ptr<system::System> s_;
};

// Periods below these make their loops spin or hammer a peer; the defaults stand in for values
// that are not positive at all.
constexpr Duration kMinHeartbeat = 1s, kMinWatchdog = 15s, kMinUpdateInterval = 1min, kMinScreenCheck = 1s;

// The install helper checks a new executable against the key in the root-owned configuration
// files only, never against the agent's environment, which the agent's own user can change. A
// key given only there would make every install fail after a whole download: such a key is
// dropped at start, with a warning, so that updates are refused before anything is fetched.
std::string installableUpdateKey(const config::Config& cfg, const Logger& log) {
  if (cfg.Dev || cfg.UpdatePublicKey.empty()) return cfg.UpdatePublicKey;
  std::string trusted = config::RootOwnedValue(config::Files(), "UPDATE_PUBKEY");
  if (trimSpace(trusted) == trimSpace(cfg.UpdatePublicKey)) return cfg.UpdatePublicKey;
  log.warn("update public key not in the root-owned configuration; agent updates refused",
           {{"file", config::Files().front()}});
  return {};
}

double testTimeScale() {
  const char* v = std::getenv("ZTV_TEST_TIME_SCALE");
  if (!v || !*v) return 1.0;
  char* end = nullptr;
  double f = std::strtod(v, &end);
  return end && *end == '\0' && f > 0 && f <= 1 ? f : 1.0;
}

}  // namespace

config::Config withSafePeriods(config::Config config) {
  const config::Config defaults = config::Defaults();
  auto floor = [](Duration& d, Duration fallback, Duration least) {
    if (d <= Duration::zero()) d = fallback;
    if (d < least) d = least;
  };
  floor(config.HeartbeatInterval, defaults.HeartbeatInterval, kMinHeartbeat);
  floor(config.WatchdogTimeout, defaults.WatchdogTimeout, kMinWatchdog);
  floor(config.UpdateInterval, defaults.UpdateInterval, kMinUpdateInterval);
  // A reload period is "none" when not positive; a positive one is taken at each watchdog check.
  // A screen check that is not positive is off.
  config.ScreenCheckInterval = config.ScreenCheckInterval > Duration::zero()
                                   ? std::max(config.ScreenCheckInterval, kMinScreenCheck)
                                   : Duration::zero();
  return config;
}

std::shared_ptr<Agent> buildAgent(const config::Config& loaded, const Logger& log, const Context& stop) {
  const config::Config cfg = withSafePeriods(loaded);
  // Development mode is decided here, once: every privileged call of every component goes through
  // this one back-end, the real one or the stand-in that runs nothing; and with the stand-in there
  // is no install helper, so the updater replaces its own executable.
  const bool standIn = cfg.Dev;
  auto helpers = std::make_shared<Helpers>(standIn, log);
  auto sys = std::make_shared<system::System>(helpers, cfg.KioskUnit, cfg.DisplayPowerCmd);
  std::shared_ptr<update::Updater> upd;
  if (auto u = update::Updater::New(kVersion, cfg.StateDir, installableUpdateKey(cfg, log), log); !u) {
    log.error("update config", {{"err", u.error()}});
  } else {
    upd = std::move(*u);
    if (!standIn) upd->SetInstaller(std::make_shared<SystemInstaller>(sys));
    if (upd->Startup(stop) == update::StartOutcome::RolledBack) return nullptr;
  }
  auto a = std::make_shared<Agent>(stop);
  a->config = cfg;
  a->log = log;
  // Only a development build obeys the test hook: a stray variable on a real screen must not
  // make it hammer the control plane.
  a->timing = cfg.Dev ? Timing::scaled(testTimeScale()) : Timing{};
  a->helpers = helpers;
  a->system = sys;
  a->updater = upd;
  a->cloud = std::make_shared<cloud::Client>(cfg.WorkerURL, kVersion, log);
  a->local = std::make_shared<local::Server>(log);
  a->wifi = std::make_shared<wifi::Manager>(helpers, log, stop);
  a->ssh = std::make_shared<sshaccess::Manager>(helpers, log, stop);
  a->osUpdates = std::make_shared<osupdate::Manager>(helpers, log, stop);
  a->started = std::chrono::steady_clock::now();
  a->store = state::Store::Open(cfg.StateDir);
  a->media = std::make_shared<media::Cache>(
      media::Options{.dir = fs::join(cfg.StateDir, "media"), .maxBytes = cfg.MediaCacheMax, .selfAddr = cfg.ListenAddr,
                     .devtoolsURL = cfg.CDPURL,
                     .retryBase = a->timing.mediaRetry},
      log);
  a->media->Want(*a->store->Contents());
  a->local->SetMedia(servedFrom(a->media));
  a->hardware = telemetry::Hardware();
  a->diagProbe = probe::helperProbe("diag helper", helpers, helper::kDiagUsable, {}, 30s, 120s, log, stop);
  a->player = std::make_shared<player::Player>(cfg.CDPURL, "http://" + cfg.ListenAddr,
                                           [sys](const Context& ctx) { return sys->RestartKiosk(ctx); },
                                           cfg.WatchdogTimeout, cfg.DefaultReload, log, stop);
  a->screenCheck = std::make_shared<player::ScreenCheck>(
      a->player, log, player::ScreenCheck::Periods{.interval = cfg.ScreenCheckInterval},
      [media = a->media](std::string_view name) { return media->OriginalURL(name); });
  return a;
}

void Agent::startLoops(const std::shared_ptr<Agent>& agent) {
  Context stop = agent->stop;
  auto start = [&](const char* name, void (*body)(Agent&, const Context&)) {
    if (auto started = agent->tasks.spawn([agent, stop, body] { body(*agent, stop); }); !started) {
      agent->log.error("start task", {{"task", name}, {"err", started.error()}});
    }
  };
  start("player", [](Agent& a, const Context& c) { a.player->Run(c); });
  if (agent->config.ScreenCheckInterval > Duration::zero()) {
    start("screen check", [](Agent& a, const Context& c) { a.screenCheck->Run(c); });
  }
  start("screen hours", [](Agent& a, const Context& c) { a.screenHoursLoop(c); });
  start("os status", [](Agent& a, const Context& c) { a.osStatusLoop(c); });
  start("os policy", [](Agent& a, const Context& c) { a.osPolicyLoop(c); });
  start("view", [](Agent& a, const Context& c) { a.viewLoop(c); });
  start("browser care", [](Agent& a, const Context& c) { a.browserCareLoop(c); });
  start("media", [](Agent& a, const Context& c) { a.media->Run(c); });
  if (agent->updater && !agent->config.UpdateManifestURL.empty()) {
    start("update", [](Agent& a, const Context& c) { a.updateLoop(c); });
  }
}

bool Agent::waitTasks(std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  auto left = [&] { return std::max(until - std::chrono::steady_clock::now(), limit * 0); };
  bool idle = commandTasks.waitIdle(limit);
  for (auto& [type, group] : vitalCommandTasks) idle = group.waitIdle(left()) && idle;
  return tasks.waitIdle(left()) && idle;
}

namespace {

void bootWifiCountry(Agent& a) {
  if (a.config.WifiCountry.empty()) return;
  if (auto done = a.wifi->SetCountry(a.stop, a.config.WifiCountry); !done) {
    a.log.warn("wifi country", {{"err", done.error()}});
    return;
  }
  a.noteWifiCountry(a.config.WifiCountry);
}

// Pets systemd's watchdog when the service asks for one (WatchdogSec), while the local server at
// localAddr answers and the view loop beats.
void startWatchdog(const std::shared_ptr<Agent>& a, const std::string& localAddr) {
  auto interval = sdnotify::watchdogInterval();
  if (!interval) return;
  WatchdogCheck check{.every = *interval / 3,
                      .pulseLimit = 2 * a->timing.viewPeriod + *interval,
                      .healthURL = "http://" + localAddr + "/health"};
  Context stop = a->stop;
  if (auto started = a->tasks.spawn([a, stop, check] { petWatchdog(stop, check, a->pulse); }); !started) {
    a->log.error("start task", {{"task", "watchdog"}, {"err", started.error()}});
  }
}

// Returns true when the process should end at once (stopped while pairing).
bool mainLoop(Agent& a) {
  while (!a.stop.done()) {
    auto id = identity::Load(a.config.StateDir);
    if (id) {
      a.runSession(a.stop, *id);
      continue;
    }
    auto paired = a.pair(a.stop);
    if (paired) continue;
    if (a.stop.done()) return true;
    a.log.warn("pairing failed; retrying", {{"err", paired.error()}});
    sleep(a.stop, a.timing.pairRetry);
  }
  return false;
}

}  // namespace

int run(int argc, char** argv, const Context& stop) {
  Logger log;
  config::Config cfg = config::Load();
  if (argc > 1 && std::string_view(argv[1]) == "version") {
    std::cout << kVersion << "\n" << std::flush;
    return 0;
  }
  (void)fs::mkdirAll(cfg.StateDir, 0750);
  StopSignals signals(stop);
  if (auto watching = signals.started(); !watching) {
    log.error("signals", {{"err", watching.error()}});
    return 1;
  }

  auto a = buildAgent(cfg, log, stop);
  // The previous executable is back in place: the service manager starts it on this status.
  if (!a) return update::kRolledBackExitStatus;
  bootWifiCountry(*a);
  a->local->Set([&](local::View& v) {
    v.Mode = "idle";
    v.Name = cfg.Hostname;
    v.PortalURL = cfg.PortalURL;
    v.Agent = kVersion;
    v.Model = a->hardware.Model;
  });

  auto listener = local::HttpServer::Listen(cfg.ListenAddr);
  if (!listener) {
    log.error("listen", {{"addr", cfg.ListenAddr}, {"err", listener.error()}});
    return 1;
  }
  std::shared_ptr<local::HttpServer> http = std::move(*listener);
  http->Serve(a->local->Handler(), 5s);
  log.info("ztv-agent starting", {{"version", kVersion}, {"worker", cfg.WorkerURL}, {"local", cfg.ListenAddr},
                                  {"model", a->hardware.Model}, {"dev", cfg.Dev}});
  (void)sdnotify::send("READY=1");
  Agent::startLoops(a);
  startWatchdog(a, http->Addr());
  a->applyState();

  bool abrupt = mainLoop(*a);
  (void)sdnotify::send("STOPPING=1");
  if (!abrupt) http->Shutdown(3s);
  // The loops watch the stop context and end by themselves; give them a moment, never forever.
  a->waitTasks(2s);
  return 0;
}

}  // namespace ztv::agent
