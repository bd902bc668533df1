// The test-support library is itself under test: a helper that silently records nothing would make
// every test built on it pass for the wrong reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_programs.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/log_capture.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unreadable_files.hpp"

namespace ztv::testing {
namespace {

using namespace std::chrono_literals;

TEST(TempDir, IsRemovedWithLockedSubdirectoriesAndOddNames) {
  std::string path;
  {
    TempDir dir("ztv-selftest");
    ASSERT_TRUE(dir.ok());
    path = dir.path();
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("ztv-selftest-", 0), 0u);
    EXPECT_NE(dir.write("a/b/it's $(touch x); rm -rf ~", "text"), "");
    EXPECT_EQ(fs::readFile(dir.file("a/b/it's $(touch x); rm -rf ~")).value_or(""), "text");
    ASSERT_TRUE(fs::mkdirAll(dir.file("locked/inner"), 0700));
    ASSERT_NE(dir.write("locked/inner/f", "x"), "");
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LogCapture, KeepsLinesFromManyThreadsAndWaitsForLateOnes) {
  LogCapture capture;
  Logger log = capture.logger();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([log, t] {
      for (int i = 0; i < 50; ++i) log.info("tick", {{"thread", t}});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.lines().size(), 200u);
  EXPECT_EQ(capture.count("\"msg\":\"tick\""), 200u);
  EXPECT_EQ(capture.count("\"thread\":3"), 50u);
  EXPECT_EQ(capture.lines().front().back(), '}');  // lines come without their newline
  std::thread late([log] {
    std::this_thread::sleep_for(20ms);
    log.warn("late line");
  });
  EXPECT_TRUE(capture.waitFor("late line", 10s));
  late.join();
  EXPECT_FALSE(capture.waitFor("never logged", 10ms));
}

TEST(FakePrograms, RecordArgumentsInputAndOrderAndRunTheBody) {
  FakePrograms fakes;
  ASSERT_TRUE(fakes.add("zentrova-wifi", "echo scanned; exit 3"));
  ASSERT_TRUE(fakes.add("sudo", "[ \"$1\" = -n ] && shift; exec \"$@\"", /*recordInput=*/true));
  ScopedPath path(fakes);
  auto first = run({"zentrova-wifi", "scan", "two words", "", "it's \"quoted\"\n$HOME"}, 10s);
  EXPECT_EQ(first.exitCode, 3);
  EXPECT_EQ(first.out, "scanned\n");
  // The input arrives from /dev/null here; a body that reads it sees the saved copy.
  auto second = run({"/bin/sh", "-c", "printf 'secret\\n' | sudo -n cat"}, 10s);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "secret\n");

  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "zentrova-wifi");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"scan", "two words", "", "it's \"quoted\"\n$HOME"}));
  EXPECT_EQ(calls[1].program, "sudo");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-n", "cat"}));
  EXPECT_EQ(calls[1].input, "secret\n");
  EXPECT_EQ(fakes.calls("sudo").size(), 1u);
  EXPECT_TRUE(fakes.calls("systemctl").empty());
}

TEST(FakePrograms, ConcurrentCallsAreAllRecordedAndPathIsRestored) {
  std::string before = ::getenv("PATH") ? ::getenv("PATH") : "";
  {
    FakePrograms fakes;
    ASSERT_TRUE(fakes.add("tick"));
    EXPECT_EQ(fakes.path(), fakes.dir() + ":" + before);
    ScopedPath path(fakes);
    EXPECT_EQ(std::string(::getenv("PATH")), fakes.dir() + ":" + before);
    auto ran = run({"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8; do tick $i & done; wait"}, 20s);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    auto calls = fakes.calls("tick");
    ASSERT_EQ(calls.size(), 8u);
    std::vector<std::string> seen;
    for (const auto& c : calls) seen.push_back(c.args.at(0));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  }
  EXPECT_EQ(std::string(::getenv("PATH") ? ::getenv("PATH") : ""), before);
}

TEST(FakeSudo, RunsTheScriptedHelperAndRecordsOnlyItsOwnCalls) {
  std::string before = ::getenv("PATH") ? ::getenv("PATH") : "";
  {
    FakeSudo sudo;
    sudo.helper("zentrova-x", "read line; echo \"$1 $line $(cat '" + sudo.file("fixtures/word", "fixed") + "')\"");
    sudo.program("iw", "echo iw ran");
    auto helped = run({"/bin/sh", "-c", "echo input | sudo -n /usr/local/bin/zentrova-x verb && iw"}, 20s);
    EXPECT_EQ(helped.exitCode, 0) << helped.err;
    EXPECT_EQ(helped.out, "verb input fixed\niw ran\n");
    auto unscripted = run({"sudo", "-n", "/usr/local/bin/zentrova-none"}, 20s);
    EXPECT_EQ(unscripted.exitCode, 1);
    EXPECT_EQ(unscripted.err, "sudo: a password is required\n");
    EXPECT_EQ(run({"sudo", "/usr/local/bin/zentrova-x"}, 20s).exitCode, 90);  // without -n

    auto calls = sudo.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", "/usr/local/bin/zentrova-x", "verb"}));
    EXPECT_EQ(calls[0].input, "input\n");
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-n", "/usr/local/bin/zentrova-none"}));
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"/usr/local/bin/zentrova-x"}));
  }
  EXPECT_EQ(std::string(::getenv("PATH") ? ::getenv("PATH") : ""), before);
}

TEST(UnreadableFiles, EachIsMadeAndNoneIsARegularFileWithinTheCap) {
  TempDir dir;
  auto files = unreadableFiles("{}");
  ASSERT_EQ(files.size(), 4u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    std::string path = dir.file(std::to_string(i));
    ASSERT_TRUE(file.place(path)) << file.name;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << file.name;
    EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(fs::kMaxFileBytes)) << file.name;
  }
}

TEST(Eventually, WaitsForAnotherThreadAndGivesUpOnANeverTrueCondition) {
  std::atomic<bool> set{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);  // the condition holds only later
    set = true;
  });
  EXPECT_TRUE(eventually([&] { return set.load(); }));
  setter.join();
  int checks = 0;
  EXPECT_FALSE(eventually([&] { return ++checks < 0; }, 50ms));
  EXPECT_GT(checks, 1);
}

TEST(Run, KillsAProgramThatOutstaysItsTimeOut) {
  auto ran = run({"/bin/sh", "-c", "echo started; sleep 30"}, 200ms);
  EXPECT_EQ(ran.exitCode, -1);
  EXPECT_EQ(ran.out, "started\n");
  EXPECT_EQ(run({"/nonexistent/program"}, 1s).exitCode, -1);
}

}  // namespace
}  // namespace ztv::testing
