#include "probe/probe.hpp"

#include "testing/fake_sudo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "testing/eventually.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/threads.hpp"

#include "helper/table.hpp"

namespace ztv::probe {
namespace {

using namespace std::chrono_literals;

// Attempts run on their own threads, at their own pace: the tests wait for what they did.
using testing::eventually;

// The real back-end of the privileged calls: through the fake sudo first on PATH.
std::shared_ptr<const Helpers> throughSudo() { return std::make_shared<Helpers>(false, Logger([](std::string_view) {})); }

TEST(Probe, FirstValueStartsAnAttemptAndALaterOneSeesItsSuccess) {
  std::atomic<int> calls{0};
  auto p = std::make_shared<Probe>("x helper", "", 1s, 1h, [&](const Context&) -> Done {
    ++calls;
    return {};
  }, std::nullopt, Context::background());
  EXPECT_FALSE(p->Value());
  EXPECT_TRUE(eventually([&] { return p->Value(); }));
  EXPECT_EQ(calls, 1);
}

TEST(Probe, FailuresArePacedAndLoggedAtOneTenTwenty) {
  std::atomic<int> calls{0};
  std::vector<std::string> lines;
  std::mutex linesMu;
  Logger log([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  // Twenty failures, then success. With no retry period, a call of Value starts the next attempt
  // as soon as the previous one has ended, so the attempts follow each other one by one.
  auto p = std::make_shared<Probe>("x helper", "", 1s, 0ns, [&](const Context&) -> Done {
    if (++calls <= 20) return fail("exit status 1");
    return {};
  }, log, Context::background());
  EXPECT_TRUE(eventually([&] { return p->Value(); }));
  EXPECT_EQ(calls, 21);
  std::lock_guard lk(linesMu);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"failures\":1}"), std::string::npos);
  EXPECT_NE(lines[1].find("\"failures\":10}"), std::string::npos);
  EXPECT_NE(lines[2].find("\"failures\":20}"), std::string::npos);
  EXPECT_NE(lines[0].find("x helper not usable yet; will retry"), std::string::npos);
  EXPECT_NE(lines[3].find("x helper available"), std::string::npos);
  EXPECT_NE(lines[3].find("\"after_failures\":20"), std::string::npos);
}

TEST(Probe, RetryPeriodHoldsTheNextAttempt) {
  std::atomic<int> calls{0};
  std::atomic<int> logged{0};
  auto p = std::make_shared<Probe>("x helper", "", 1s, 1h, [&](const Context&) -> Done {
    ++calls;
    return fail("no");
  }, Logger([&](std::string_view) { ++logged; }), Context::background());
  EXPECT_FALSE(p->Value());
  ASSERT_TRUE(eventually([&] { return logged == 1; }));  // the first failure is logged as the attempt ends
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(p->Value());
  // An attempt holds the probe until it has ended: once nothing does, every attempt has been counted.
  std::weak_ptr<Probe> held = p;
  p.reset();
  ASSERT_TRUE(eventually([&] { return held.expired(); }));
  EXPECT_EQ(calls, 1);
}

TEST(Probe, MissingProgramMakesNoAttemptUntilItExists) {
  testing::TempDir dir("ztv-probe");
  ASSERT_TRUE(dir.ok());
  std::string cmd = dir.file("helper");
  std::atomic<int> calls{0};
  auto probe = [&] {
    return std::make_shared<Probe>("x helper", cmd, 1s, 0ns, [&](const Context&) -> Done {
      ++calls;
      return {};
    }, std::nullopt, Context::background());
  };
  auto p = probe(), q = probe();
  EXPECT_FALSE(p->Value());
  EXPECT_FALSE(q->Value());
  EXPECT_FALSE(q->Value());
  // An attempt holds the probe until it has ended: once nothing holds q, its attempts are counted.
  std::weak_ptr<Probe> held = q;
  q.reset();
  ASSERT_TRUE(eventually([&] { return held.expired(); }));
  EXPECT_EQ(calls, 0);
  std::FILE* f = std::fopen(cmd.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(eventually([&] { return p->Value(); }));
  EXPECT_EQ(calls, 1);
}

TEST(Probe, WaitEndsWithTheContext) {
  auto p = std::make_shared<Probe>("x helper", "", 1s, 0ns, [](const Context&) -> Done { return fail("no"); },
                                   std::nullopt, Context::background());
  EXPECT_FALSE(p->Wait(Context::background().withTimeout(50ms), 5ms));
}

// The real check through a fake sudo: a first success logs nothing; a hung helper is killed at
// the attempt's time-out and counts as a failure; the stop context ends an attempt in flight.
TEST(ProbeHelper, RealChecksThroughSudo) {
  testing::FakeSudo sudo;
  std::string cmd = sudo.file("zentrova-diag", "");
  sudo.helper("zentrova-diag", "[ \"$1\" = check ]");
  std::vector<std::string> lines;
  std::mutex linesMu;
  Logger log([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  auto ok = std::make_shared<Probe>("diag helper", cmd, 30s, 120s, helperCheck(throughSudo(), helper::kDiagUsable, cmd), log, Context::background());
  EXPECT_FALSE(ok->Value());
  EXPECT_TRUE(eventually([&] { return ok->Value(); }));
  EXPECT_TRUE(ok->Wait(Context::background().withTimeout(1ms), 1h));  // usable: true at once
  ASSERT_EQ(sudo.calls().size(), 1u);
  EXPECT_EQ(sudo.calls()[0].args, (std::vector<std::string>{"-n", cmd, "check"}));

  sudo.helper("zentrova-diag", "sleep 60");
  auto hung = std::make_shared<Probe>("diag helper", cmd, 300ms, 1h, helperCheck(throughSudo(), helper::kDiagUsable, cmd), log, Context::background());
  EXPECT_FALSE(hung->Value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(linesMu);
    return !lines.empty();
  }));
  std::lock_guard lk(linesMu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"diag helper not usable yet; will retry","err":"timed out: signal: terminated","retry_in":3600000000000,"failures":1})"),
            std::string::npos)
      << lines[0];
}

TEST(ProbeHelper, TheStopContextEndsAnAttemptInFlight) {
  testing::FakeSudo sudo;
  std::string cmd = sudo.file("zentrova-ssh", "");
  sudo.helper("zentrova-ssh", "sleep 60");
  auto stop = Context::background().withCancel();
  std::atomic<int> logged{0};
  auto p = std::make_shared<Probe>("ssh helper", cmd, 30s, 60s, helperCheck(throughSudo(), helper::kSshUsable, cmd),
                                   Logger([&](std::string_view) { ++logged; }), stop);
  EXPECT_FALSE(p->Value());
  ASSERT_TRUE(eventually([&] { return sudo.calls().size() == 1; }));
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return logged == 1; }));
}

// The probe's end cancels an attempt in flight (its helper is killed) and joins it: no thread of
// the probe is left running, and the end does not wait for the helper's time-out.
TEST(ProbeHelper, TheProbesEndCancelsAndJoinsItsAttempt) {
  testing::FakeSudo sudo;
  std::string cmd = sudo.file("zentrova-ssh", "");
  sudo.helper("zentrova-ssh", "sleep 60");
  (void)Context::background().withTimeout(1h);  // the process-wide deadline timer: counted in before
  std::size_t before = testing::threadCount();
  auto p = std::make_shared<Probe>("ssh helper", cmd, 30s, 60s, helperCheck(throughSudo(), helper::kSshUsable, cmd),
                                   std::nullopt, Context::background());
  EXPECT_FALSE(p->Value());
  ASSERT_TRUE(eventually([&] { return sudo.calls().size() == 1; }));
  EXPECT_EQ(testing::threadCount(), before + 1);
  auto started = std::chrono::steady_clock::now();
  p.reset();
  EXPECT_EQ(testing::threadCount(), before);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The probe of a helper the development stand-in answers for is usable at once and tries nothing;
// one it has no pretend helper for is probed, through the stand-in; with the real back-end the same
// probe tries the helper through sudo.
TEST(ProbeHelper, TheStandInsHelpersAreUsableWithoutATry) {
  testing::FakeSudo sudo;
  std::string cmd = sudo.file("zentrova-wifi", "");
  sudo.helper("zentrova-wifi", "exit 0");
  sudo.helper("zentrova-diag", "exit 0");
  testing::LogCapture capture;
  Logger log = capture.logger();
  auto standIn = std::make_shared<Helpers>(true, log);
  auto answer = [](const Context&, const HelperCall&) -> Result<std::string> { return std::string(); };
  standIn->pretend(cmd, answer);
  standIn->pretend("/usr/local/bin/zentrova-ssh", answer);
  auto wifi = helperProbe("wifi helper", standIn, helper::kWifiUsable, cmd, 30s, 60s, log, Context::background());
  EXPECT_TRUE(wifi->Value());
  EXPECT_TRUE(wifi->Wait(Context::background().withTimeout(1ms), 1h));
  // Not even a missing program holds it back: nothing of the device is asked.
  auto missing = helperProbe("ssh helper", standIn, helper::kSshUsable, "", 30s, 60s, log, Context::background());
  EXPECT_EQ(missing->Cmd, "/usr/local/bin/zentrova-ssh");
  EXPECT_TRUE(missing->Value());
  // A helper without a pretend one is looked for on the device and tried through the stand-in,
  // which only logs what it would run.
  auto absent = helperProbe("diag helper", standIn, helper::kDiagUsable, sudo.dir() + "/none/zentrova-diag", 30s,
                            120s, log, Context::background());
  EXPECT_FALSE(absent->Value());
  std::string diag = sudo.file("image/zentrova-diag", "");
  auto present = helperProbe("diag helper", standIn, helper::kDiagUsable, diag, 30s, 120s, log, Context::background());
  EXPECT_FALSE(present->Value());
  EXPECT_TRUE(eventually([&] { return present->Value(); }));
  EXPECT_FALSE(absent->Value());
  EXPECT_TRUE(sudo.calls().empty());
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"dev: would run","cmd":"sudo -n )" + diag + R"( check"})"), std::string::npos)
      << lines[0];

  auto real = helperProbe("wifi helper", throughSudo(), helper::kWifiUsable, cmd, 30s, 60s, log, Context::background());
  EXPECT_FALSE(real->Value());
  EXPECT_TRUE(eventually([&] { return real->Value(); }));
  ASSERT_EQ(sudo.calls().size(), 1u);
  EXPECT_EQ(sudo.calls()[0].args, (std::vector<std::string>{"-n", cmd, "status"}));
}

}  // namespace
}  // namespace ztv::probe
