// The one back-end of privileged calls, chosen at start-up: in development mode no call of any
// component reaches sudo, while outside it the very same calls do (a fake sudo first on PATH
// records them).
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agent.hpp"
#include "helper/table.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// Every helper answers as a working image would.
void scriptHelpers(testing::FakeSudo& sudo) {
  sudo.helper("zentrova-wifi", "printf 'wifi\\tconnected\\tLab\\t10.0.0.5\\t-48\\n'");
  sudo.helper("zentrova-ssh", "read line; echo enabled=1");
  sudo.helper("zentrova-os-update", "echo pending=0");
  sudo.helper("zentrova-diag", "echo report");
  for (auto name : {"zentrova-install-agent", "zentrova-display", "systemctl"}) sudo.helper(name, "exit 0");
  sudo.program("systemctl", "exit 0");  // the SSH service's state, read without sudo
}

// Each helper call sudo received, as "<helper's base name> <verb>", sorted.
std::vector<std::string> helperCalls(const testing::FakeSudo& sudo) {
  std::vector<std::string> out;
  for (const auto& call : sudo.calls()) {
    std::string name = call.args.size() > 1 ? call.args[1].substr(call.args[1].rfind('/') + 1) : "?";
    out.push_back(name + (call.args.size() > 2 ? " " + call.args[2] : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the agent as start-up does and makes every privileged call its components know. The
// helpers' files lie in the fake's image (a real probe asks for them first); each component gets
// the agent's one back-end as start-up hands it over.
void callEveryHelper(bool dev, testing::FakeSudo& sudo) {
  testing::TempDir dir;
  // The setting as a screen's environment gives it.
  config::Config cfg = config::LoadFrom({}, {std::string("ZTV_DEV=") + (dev ? "1" : "0"), "ZTV_STATE_DIR=" + dir.path()},
                                        [] { return std::string("screen"); });
  ASSERT_EQ(cfg.Dev, dev);
  auto stop = Context::background().withCancel();
  auto a = buildAgent(cfg, Logger([](std::string_view) {}), stop);
  ASSERT_TRUE(a);
  auto image = [&](const char* name) { return sudo.file(std::string("image/") + name, ""); };
  a->wifi = std::make_shared<wifi::Manager>(a->helpers, a->log, stop, image("zentrova-wifi"));
  a->ssh = std::make_shared<sshaccess::Manager>(a->helpers, a->log, stop, image("zentrova-ssh"));
  a->osUpdates = std::make_shared<osupdate::Manager>(a->helpers, a->log, stop, image("zentrova-os-update"), 1ms);
  a->diagProbe = probe::helperProbe("diag helper", a->helpers, helper::kDiagUsable, image("zentrova-diag"), 30s, 120s,
                                    a->log, stop);
  const Context bg = Context::background();

  EXPECT_TRUE(a->system->RestartKiosk(bg));
  EXPECT_TRUE(a->system->Reboot(bg));
  EXPECT_TRUE(a->system->RestartAgent(bg));
  EXPECT_TRUE(a->system->DisplayPower(bg, true));
  EXPECT_TRUE(a->system->InstallAgent(bg, dir.file("ztv-agent.new"), std::string(64, 'a'), std::string(88, 'A')));
  EXPECT_TRUE(a->system->RollbackAgent(bg));
  EXPECT_TRUE(a->system->CommitAgent(bg));

  EXPECT_TRUE(testing::eventually([&] { return a->wifi->Capable(); }));
  EXPECT_TRUE(a->wifi->Scan(bg));
  EXPECT_TRUE(a->wifi->Connect(bg, "Lab", "secretpass", false));
  EXPECT_TRUE(a->wifi->Forget(bg, "Lab"));
  EXPECT_TRUE(a->wifi->Status(bg));
  EXPECT_TRUE(a->wifi->SetCountry(bg, "de"));

  EXPECT_TRUE(testing::eventually([&] { return a->ssh->Capable(); }));
  EXPECT_TRUE(a->ssh->Status(bg));
  EXPECT_TRUE(a->ssh->Enable(bg, kKey));
  EXPECT_TRUE(a->ssh->Active(bg));
  auto fingerprint = sshaccess::Fingerprint(kKey);
  ASSERT_TRUE(fingerprint);
  EXPECT_TRUE(a->ssh->Remove(bg, fingerprint->Fingerprint));
  EXPECT_TRUE(a->ssh->Disable(bg));

  EXPECT_TRUE(testing::eventually([&] { return a->osUpdates->Capable(); }));
  EXPECT_TRUE(a->osUpdates->WaitCapable(bg));
  EXPECT_TRUE(a->osUpdates->Status(bg));
  EXPECT_TRUE(a->osUpdates->Check(bg));
  EXPECT_TRUE(a->osUpdates->Apply(bg));

  EXPECT_TRUE(testing::eventually([&] { return a->diagProbe->Value(); }));
  std::string bundle = diag::Collect(bg, a->diagOptions());
  EXPECT_NE(bundle.find("\n== privileged sections (zentrova-diag) ==\n"), std::string::npos);
  stop.cancel();
}

TEST(OneHelpers, DevelopmentModeRunsNoCommandThroughSudo) {
  testing::FakeSudo sudo;
  scriptHelpers(sudo);
  callEveryHelper(true, sudo);
  EXPECT_EQ(helperCalls(sudo), std::vector<std::string>{});
}

// The same calls outside development mode: each reaches sudo, so the test above proves something.
TEST(OneHelpers, OutsideDevelopmentModeTheSameCallsReachSudo) {
  testing::FakeSudo sudo;
  scriptHelpers(sudo);
  callEveryHelper(false, sudo);
  EXPECT_EQ(helperCalls(sudo),
            (std::vector<std::string>{"systemctl reboot", "systemctl restart", "systemctl restart", "zentrova-diag",
                                      "zentrova-diag check", "zentrova-display on", "zentrova-install-agent commit",
                                      "zentrova-install-agent install", "zentrova-install-agent rollback",
                                      "zentrova-os-update apply", "zentrova-os-update check",
                                      "zentrova-os-update status", "zentrova-os-update status", "zentrova-ssh disable",
                                      "zentrova-ssh enable", "zentrova-ssh remove", "zentrova-ssh status",
                                      "zentrova-ssh status", "zentrova-wifi connect", "zentrova-wifi country",
                                      "zentrova-wifi forget", "zentrova-wifi scan", "zentrova-wifi status",
                                      "zentrova-wifi status"}));
}

}  // namespace
}  // namespace ztv::agent
