// The OS-update manager: the status parser, helper calls through a fake sudo, the cached status,
// one installation at a time, a run reported as failed, and the pretend updates of dev mode.
#include "osupdate/manager.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/json_write.hpp"
#include "testing/fake_sudo.hpp"

namespace ztv::osupdate {
namespace {

// The two back-ends of the privileged calls: through the fake sudo first on PATH, and the
// development stand-in.
std::shared_ptr<Helpers> throughSudo() { return std::make_shared<Helpers>(false, Logger([](std::string_view) {})); }
std::shared_ptr<Helpers> standIn() { return std::make_shared<Helpers>(true, Logger([](std::string_view) {})); }

using namespace std::chrono_literals;

const Context bg = Context::background();

// Whole seconds, the unit of CheckedAt, so a test can take one reading before a call and one after
// it and compare with >= and <=.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The cases pin down the parser's rules. A pending count of 0 gives way to the number of package
// names (0 with a, b and c gives 3), while 5 stands beside a single name. A later packages line
// replaces the earlier one. "pending " with a space is another key, "17x" gives 0 and not 17, and
// only "1" sets a flag. A carriage return at the line end is cut, but spaces inside a value stay.
TEST(OsUpdateParse, StatusAnswer) {
  struct Case {
    std::string text;
    // Members a case does not name keep their defaults, so the comparison also proves that the
    // parser set nothing else.
    UpdateStatus want;
  } cases[] = {
      {"pending=0\npackages=a b  c\n", {.Pending = 3, .Packages = {"a", "b", "c"}}},
      {"pending=5\npackages=a\n", {.Pending = 5, .Packages = {"a"}}},
      {"pending =7\npending=x\n", {}},
      {"packages=   \n", {}},
      {"packages=a b\npackages=c\n", {.Pending = 1, .Packages = {"c"}}},
      {"kernel=6.1.0-rpi7\r\nos=Debian GNU/Linux 12 (bookworm)\r\nchromium=128.0\r\nreboot_required=1\r\n"
       "last_check=1700000000\r\nlast_apply=17x\r\nlast_result=ok\r\nlast_message= two words \r\nbusy=1\r\nzzz=1\r\n",
       {.Kernel = "6.1.0-rpi7", .OS = "Debian GNU/Linux 12 (bookworm)", .Chromium = "128.0", .RebootRequired = true,
        .LastCheck = 1700000000, .LastResult = "ok", .LastMessage = " two words ", .Busy = true}},
      {"reboot_required=true\nbusy=yes\n", {}},
      {"garbage\n=\n\xff\xfe", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStatus(c.text), c.want) << c.text;
  json::Writer w;
  // Empty os and false flags are still written, while an empty chromium, an empty package list and
  // zero times are left out.
  encode(w, UpdateStatus{.Kernel = "k", .Pending = 2});
  EXPECT_EQ(w.take(), R"({"kernel":"k","os":"","reboot_required":false,"pending":2,"busy":false})");
}

TEST(OsUpdateManager, CallsAreRememberedAndFailuresKeepTheLastStatus) {
  testing::FakeSudo sudo;
  // The extra verb line is a key the parser does not know, so it must not disturb the status.
  sudo.helper("zentrova-os-update", "printf 'kernel=6.1\\npending=2\\nverb=%s\\n' \"$1\"");
  Manager m(throughSudo(), Logger([](std::string_view) {}), Context::background());
  EXPECT_EQ(m.Cached().CheckedAt, 0);
  auto before = unixNow();
  auto st = m.Status(bg);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GE(st->CheckedAt, before);
  EXPECT_LE(st->CheckedAt, unixNow());
  EXPECT_EQ(m.Cached(), *st);
  ASSERT_TRUE(m.Check(bg));
  auto applied = m.Apply(bg);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->Pending, 2);
  EXPECT_FALSE(m.Applying());
  auto calls = sudo.calls();
  // Must stop the test on a mismatch, since the next lines index the list.
  ASSERT_EQ(calls.size(), 3u);
  const std::string h = "/usr/local/bin/zentrova-os-update";
  using V = std::vector<std::string>;
  // With -n sudo fails instead of asking for a password, which nobody could type here.
  EXPECT_EQ(calls[0].args, (V{"-n", h, "status"}));
  EXPECT_EQ(calls[1].args, (V{"-n", h, "check"}));
  EXPECT_EQ(calls[2].args, (V{"-n", h, "apply"}));
  for (const auto& c : calls) EXPECT_EQ(c.input, "");

  // Taken after the successful Apply. The two failures below must leave all of it alone, CheckedAt
  // included, because the whole struct is compared.
  auto kept = m.Cached();
  // The message comes from stderr, and the "error: " prefix must be gone from the text the caller
  // sees.
  sudo.helper("zentrova-os-update", "echo 'error: dpkg was interrupted' >&2; exit 100");
  auto failed = m.Status(bg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "dpkg was interrupted");
  auto failedApply = m.Apply(bg);
  ASSERT_FALSE(failedApply);  // no status at all
  EXPECT_EQ(failedApply.error().text(), "dpkg was interrupted");
  // ErrRunFailed marks only a run that the helper itself reports as failed. A helper that exits
  // with an error and prints no status is a plain failure.
  EXPECT_FALSE(is(failedApply.error(), ErrRunFailed));
  EXPECT_EQ(m.Cached(), kept);
  // Far longer than the 300 ms the caller allows, so only the context's deadline can end the call
  // this soon.
  sudo.helper("zentrova-os-update", "sleep 60");
  auto slow = m.Check(bg.withTimeout(300ms));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().text().starts_with("timed out: ")) << slow.error().text();
}

TEST(OsUpdateManager, ARunReportedFailedGivesStatusAndError) {
  testing::FakeSudo sudo;
  Manager m(throughSudo(), Logger([](std::string_view) {}), Context::background());
  // The script exits with 0, so the error can only come from last_result. It gives no
  // last_message, which is why the fixed text with the log path is expected.
  sudo.helper("zentrova-os-update", "printf 'pending=1\\nlast_result=failed\\n'");
  auto r = m.Apply(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unattended-upgrade failed; see /var/log/unattended-upgrades/zentrova-last.log");
  EXPECT_TRUE(is(r.error(), ErrRunFailed));
  EXPECT_EQ(m.Cached().Pending, 1);
  EXPECT_GT(m.Cached().CheckedAt, 0);
  EXPECT_EQ(m.Cached().LastResult, "failed");
  // With a last_message, the helper's own words replace the fixed text.
  sudo.helper("zentrova-os-update", "printf 'last_result=failed\\nlast_message=no space left on device\\n'");
  EXPECT_EQ(m.Apply(bg).error().text(), "no space left on device");
}

TEST(OsUpdateManager, OnlyOneInstallationAtATime) {
  testing::FakeSudo sudo;
  // Created empty on purpose: the helper's loop tests with -s, which is true only once the file
  // has content.
  sudo.file("release", "");
  // The helper waits until the test lets it finish, so the second Apply surely overlaps.
  sudo.helper("zentrova-os-update", "while [ ! -s '" + sudo.dir() + "/release' ]; do sleep 0.02; done; echo pending=0");
  Manager m(throughSudo(), Logger([](std::string_view) {}), Context::background());
  auto first = std::async(std::launch::async, [&] { return m.Apply(bg); });
  // Waits until the first run has claimed the flag, at most 500 times 5 ms or 2.5 seconds. Without
  // this the second Apply could win the race and be the one that runs.
  for (int i = 0; i < 500 && !m.Applying(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(m.Applying());
  auto second = m.Apply(bg);
  ASSERT_FALSE(second);  // no status at all
  EXPECT_EQ(second.error().text(), "an update run is already in progress");
  // Must come before first.get(), which would otherwise wait for a helper that never ends.
  sudo.file("release", "go");
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(m.Applying());
  // A single recorded call shows that the second Apply was refused before it reached the helper.
  EXPECT_EQ(sudo.calls().size(), 1u);
}

TEST(OsUpdateManager, DevelopmentModePretends) {
  testing::FakeSudo sudo;
  std::mutex mu;
  // Declared before the manager and so destroyed after it, because the manager's logger writes
  // here by reference.
  std::string log;
  Manager m(standIn(), Logger([&](std::string_view l) {
              std::lock_guard lk(mu);
              log += l;
            }),
            bg, "/usr/local/bin/zentrova-os-update", 10ms);
  EXPECT_TRUE(m.Capable());
  EXPECT_TRUE(m.WaitCapable(bg));
  auto st = m.Status(bg);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Pending, 3);
  EXPECT_EQ(st->Packages, (std::vector<std::string>{"openssl", "libssl3", "chromium"}));
  EXPECT_EQ(st->Kernel, "6.6.31+rpt-rpi-v8");
  EXPECT_EQ(st->OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(st->Chromium, "128.0.6613.137");
  EXPECT_EQ(st->LastResult, "");
  EXPECT_FALSE(st->RebootRequired);
  ASSERT_TRUE(m.Check(bg));
  auto applied = m.Apply(bg);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->Pending, 0);
  EXPECT_TRUE(applied->Packages.empty());
  EXPECT_TRUE(applied->RebootRequired);
  EXPECT_EQ(applied->LastResult, "ok");
  EXPECT_GT(applied->LastApply, 0);
  // Stands for the reboot that the pretend installation asked for; the next Status must no longer
  // report the need.
  m.NoteRebooted();
  EXPECT_FALSE(m.Status(bg)->RebootRequired);
  EXPECT_TRUE(sudo.calls().empty());
  EXPECT_NE(log.find(R"("msg":"dev: would run apt-get update"})"), std::string::npos) << log;
  // The logged 3 is the count before the installation, although the status Apply returned already
  // says 0.
  EXPECT_NE(log.find(R"("msg":"dev: would apply OS updates","pending":3})"), std::string::npos) << log;
  // A second run has nothing left and needs no reboot.
  EXPECT_FALSE(m.Apply(bg)->RebootRequired);
}

}  // namespace
}  // namespace ztv::osupdate
