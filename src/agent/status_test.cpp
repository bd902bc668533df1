// Status and capability reporting: real telemetry with the capability flags, the cached OS status,
// and the diagnostics options; helpers faked behind a fake sudo first on PATH.
#include <gtest/gtest.h>


#include <ztv/version.hpp>

#include "agent/agent.hpp"
#include "base/json_tree.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/temp_dir.hpp"
#include "testing/threads.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Agent> agentFor(bool dev, const std::string& stateDir) {
  config::Config cfg = config::Defaults();
  cfg.StateDir = stateDir;
  cfg.Dev = dev;
  return buildAgent(cfg, Logger([](std::string_view) {}), Context::background().withCancel());
}

using testing::eventually;

TEST(StatusNow, DevelopmentModeIsCapableAndMeasuresTheBoard) {
  testing::FakeSudo sudo;
  testing::TempDir dir;
  auto a = agentFor(true, dir.path());
  ASSERT_TRUE(a);
  auto [t, p] = a->StatusNow();
  EXPECT_TRUE(t.WifiCapable);
  EXPECT_TRUE(t.SSHCapable);
  EXPECT_TRUE(t.OSUpdateCapable);
  EXPECT_FALSE(t.SSHEnabled);
  EXPECT_GT(t.MemTotalMB, 0);
  EXPECT_GT(t.UptimeS, 0);
  EXPECT_GT(t.DiskTotalGB, 0);
  // No OS status obtained yet: its members stay empty.
  EXPECT_EQ(t.OSPending, 0);
  EXPECT_FALSE(t.OSRebootRequired);
  EXPECT_EQ(t.OSKernel, "");

  ASSERT_TRUE(a->osUpdates->Status(Context::background()));
  ASSERT_TRUE(a->ssh->Enable(Context::background(),
                             "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"));
  auto [after, player] = a->StatusNow();
  EXPECT_EQ(after.OSPending, 3);
  EXPECT_EQ(after.OSKernel, "6.6.31+rpt-rpi-v8");
  EXPECT_EQ(after.OSVersion, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(after.ChromiumVersion, "128.0.6613.137");
  EXPECT_TRUE(after.SSHEnabled);
  EXPECT_EQ(player, a->player->Status());
  EXPECT_TRUE(sudo.calls().empty());
}

TEST(StatusNow, OutsideDevelopmentModeTheFlagsFollowTheProbes) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-wifi", "printf 'wifi\\tdisconnected\\n'");
  sudo.helper("zentrova-ssh", "echo enabled=0");
  sudo.helper("zentrova-os-update", "echo 'error: not yet' >&2; exit 1");
  testing::TempDir dir;
  auto a = agentFor(false, dir.path());
  ASSERT_TRUE(a);
  std::string wifiPath = sudo.dir() + "/image/zentrova-wifi", sshPath = sudo.dir() + "/image/zentrova-ssh",
              osPath = sudo.dir() + "/image/zentrova-os-update";
  a->wifi = std::make_shared<wifi::Manager>(a->helpers, a->log, a->stop, wifiPath);
  a->ssh = std::make_shared<sshaccess::Manager>(a->helpers, a->log, a->stop, sshPath);
  a->osUpdates = std::make_shared<osupdate::Manager>(a->helpers, a->log, a->stop, osPath);

  // Without the helper files: false, and no check is started. A check would be a thread that
  // ends after its helper call: once the threads are back to before, any check has called.
  std::size_t threads = testing::threadCount();
  auto [none, p1] = a->StatusNow();
  EXPECT_FALSE(none.WifiCapable || none.SSHCapable || none.OSUpdateCapable);
  EXPECT_TRUE(eventually([&] { return testing::threadCount() <= threads; }));
  EXPECT_FALSE(a->StatusNow().first.WifiCapable);
  EXPECT_TRUE(sudo.calls().empty());

  // Installed but not yet probed: false on the first call, which starts the checks.
  for (const auto& path : {wifiPath, sshPath, osPath}) sudo.file(path.substr(sudo.dir().size() + 1), "");
  auto [first, p2] = a->StatusNow();
  EXPECT_FALSE(first.WifiCapable || first.SSHCapable || first.OSUpdateCapable);
  EXPECT_TRUE(eventually([&] {
    auto t = a->StatusNow().first;
    return t.WifiCapable && t.SSHCapable;
  }));
  EXPECT_FALSE(a->StatusNow().first.OSUpdateCapable);  // its helper keeps failing
  EXPECT_EQ(a->diagOptions().Extra.at("capabilities"), "wifi=true ssh=true os_updates=false");
}

TEST(DiagOptions, FilledFromTheAgent) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-diag", "[ \"$1\" = check ]");
  testing::TempDir dir;
  auto a = agentFor(true, dir.path());
  ASSERT_TRUE(a);
  std::string diagPath = sudo.file("image/zentrova-diag", "");
  a->diagProbe = std::make_shared<probe::Probe>("diag helper", diagPath, 30s, 120s,
                                                probe::helperCheck(std::make_shared<Helpers>(false, a->log), helper::kDiagUsable, diagPath), a->log, a->stop);
  auto o = a->diagOptions();
  EXPECT_EQ(o.Agent, std::string(kVersion));
  EXPECT_EQ(o.Model, a->hardware.Model);
  EXPECT_EQ(o.Worker, a->config.WorkerURL);
  EXPECT_EQ(o.StateDir, dir.path());
  EXPECT_EQ(o.Started, a->started);
  EXPECT_EQ(o.Helper, "/usr/local/bin/zentrova-diag");
  EXPECT_EQ(o.Extra.at("capabilities"), "wifi=true ssh=true os_updates=true");
  EXPECT_EQ(o.Extra.count("os updates (cached status)"), 0u);
  EXPECT_TRUE(o.Extra.at("media cache").starts_with("directory: " + dir.path() + "/media\nurls: 0\nentries: 0\n"))
      << o.Extra.at("media cache");
  auto player = json::parse(o.Extra.at("player"));
  ASSERT_TRUE(player) << o.Extra.at("player");
  EXPECT_NE(o.Extra.at("player").find("\n  \""), std::string::npos);  // indented by two blanks
  ASSERT_TRUE(o.HelperReady);
  EXPECT_TRUE(o.HelperReady(Context::background()));  // the helper answers its check through sudo

  ASSERT_TRUE(a->osUpdates->Status(Context::background()));
  o = a->diagOptions();
  const std::string& os = o.Extra.at("os updates (cached status)");
  EXPECT_TRUE(os.starts_with("{\n  \"kernel\": \"6.6.31+rpt-rpi-v8\",")) << os;
  EXPECT_NE(os.find("\"checked_at\": "), std::string::npos);
}

// A command's limit covers the whole collection: with the helper missing, its readiness wait
// ends with the collection's context, not minutes later on a context of its own.
TEST(DiagOptions, TheWaitForTheHelperEndsWithTheCollection) {
  testing::FakeSudo sudo;
  testing::TempDir dir;
  auto a = agentFor(true, dir.path());
  ASSERT_TRUE(a);
  a->diagProbe = std::make_shared<probe::Probe>("diag helper", sudo.dir() + "/image/zentrova-diag", 30s, 120s,
                                                probe::helperCheck(std::make_shared<Helpers>(false, a->log), helper::kDiagUsable, "/x/zentrova-diag"), a->log, a->stop);
  a->timing.diagHelperWait = 1h;
  auto o = a->diagOptions();
  ASSERT_TRUE(o.HelperReady);
  auto began = std::chrono::steady_clock::now();
  auto command = Context::background().withTimeout(200ms);
  EXPECT_FALSE(o.HelperReady(command));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

  // The command's deadline has passed before the bundle got to the helper: the bundle still comes,
  // at once, saying so.
  began = std::chrono::steady_clock::now();
  std::string bundle = diag::Collect(command, o);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_TRUE(bundle.ends_with("\n== privileged sections ==\nnot available: the zentrova-diag helper is missing "
                               "(image before 0.2.11) or not usable yet\n"))
      << bundle.substr(bundle.size() > 300 ? bundle.size() - 300 : 0);
  EXPECT_TRUE(sudo.calls().empty());
}

}  // namespace
}  // namespace ztv::agent
