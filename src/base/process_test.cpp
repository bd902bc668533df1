// The process runner against real children: sh, sleep, floods, stubborn and lingering children.
#include "base/process.hpp"

#include "base/strings.hpp"
#include "testing/eventually.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ztv {
namespace {

using namespace std::chrono_literals;

// Runs real child processes through run() and checks the result it gives back: the output, the
// error text, and the started, contextEnded and truncated flags. Scripts go through sh(), which
// hands them to sh -c as one argument. Tests that end a child early use a context with a time
// limit or a cancel, and some have the script print a process id to follow a descendant. The
// ProcessPath tests write scripts to a temporary directory and change PATH for the whole process,
// so TearDown has to put it back.
Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }


TEST(Process, ArgumentsReachTheChildWordForWordWithoutAShell) {
  auto r = run(Context::background(),
               Command{.program = "printf", .args = {"%s|", "a b", "$HOME", "x;echo y", "`id`", ""}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // printf repeats its format for each argument, so a bar follows every one; the empty last
  // argument shows only as the second bar of "||".
  EXPECT_EQ(r.out, "a b|$HOME|x;echo y|`id`||");
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.contextEnded);
}

TEST(Process, StandardInputIsGivenAndEndsWithEndOfFile) {
  // cat ends only at end of file, so the return of this call already shows that the input was
  // closed after the last byte.
  auto r = run(Context::background(), Command{.program = "cat", .input = "secret line\n"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "secret line\n");
  // Without input the child reads /dev/null and does not wait for a terminal.
  auto none = run(Context::background(), Command{.program = "cat"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.out, "");
}

TEST(Process, LargeInputAndAChildThatStopsReading) {
  // Three million bytes are more than a pipe holds by default, so the input cannot be written in
  // one go before the child reads.
  std::string big(3'000'000, 'x');
  auto r = run(Context::background(), Command{.program = "wc", .args = {"-c"}, .input = big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(trimSpace(r.out)), "3000000");
  // `true` never reads; the agent must neither die of SIGPIPE nor hang.
  auto closed = run(Context::background(), Command{.program = "true", .input = big});
  EXPECT_TRUE(closed.ok()) << closed.error().text();
}

TEST(Process, OutputAndErrorApartOrCombined) {
  // A failing child still delivers its output: the exit status goes into error() and leaves out
  // and err as they were collected.
  auto apart = run(Context::background(), sh("echo out1; echo err1 >&2; echo out2; exit 3"));
  EXPECT_EQ(apart.out, "out1\nout2\n");
  EXPECT_EQ(apart.err, "err1\n");
  EXPECT_EQ(apart.error().text(), "exit status 3");
  EXPECT_TRUE(apart.started);

  // The pauses space out writes to two different streams, so the expected a, b, c is the order in
  // time.
  auto both = sh("echo a; sleep 0.05; echo b >&2; sleep 0.05; echo c");
  both.combined = true;
  auto r = run(Context::background(), both);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
}

TEST(Process, ExitDescriptions) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -HUP $$", "signal: hangup"},
  };
  for (const auto& c : cases) {
    auto r = run(Context::background(), sh(c.script));
    // The error is unset after exit 0, which the table writes as an empty text. In the kill rows
    // $$ is the shell itself, so the signal ends the direct child.
    EXPECT_EQ(r.error() ? r.error().text() : "", c.want) << c.script;
  }
}

TEST(Process, DeadlineKillsTheWholeGroupAndReaps) {
  auto ctx = Context::background().withTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  // The grandchild is in the child's group and holds the output pipe open.
  auto r = run(ctx, sh("sleep 60 & echo $!; wait"));
  // The limit lies well below the 60 s sleep: a runner that killed only the shell and then read to
  // end of file would wait for the grandchild and exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(r.contextEnded);
  EXPECT_EQ(r.error().text(), "signal: terminated");
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::processEnds(grandchild));
}

TEST(Process, AChildIgnoringTerminationIsStillKilled) {
  auto ctx = Context::background().withTimeout(300ms);
  // Ignored signals stay ignored in the programs a shell starts, so sleep disregards SIGTERM as
  // well. Only SIGKILL ends the two, and "ready", written before it, must still be in the output.
  auto r = run(ctx, sh("trap '' TERM INT HUP; echo ready; sleep 60"));
  EXPECT_TRUE(r.contextEnded);
  EXPECT_EQ(r.out, "ready\n");
  EXPECT_EQ(r.error().text(), "signal: killed");
}

TEST(Process, CancelFromAnotherThreadKills) {
  auto ctx = Context::background().withCancel();
  testing::TempDir dir("ztv-process");
  const std::string started = dir.file("started");
  // Waiting for the file makes the cancel hit a running child; an earlier one could end the
  // context before anything was started.
  std::thread canceller([ctx, started] {
    EXPECT_TRUE(testing::eventually([&] { return ::access(started.c_str(), F_OK) == 0; }));
    ctx.cancel();
  });
  // The path arrives as $0, so the script needs no quoting of its own, and exec puts sleep in the
  // shell's place, making it the process that the signal ends.
  auto r = run(ctx, Command{.program = "sh", .args = {"-c", "touch \"$0\" && exec sleep 60", started}});
  canceller.join();
  EXPECT_TRUE(r.contextEnded);
  EXPECT_EQ(r.error().text(), "signal: terminated");
}

// The end of the context asks first: a child (sudo, relaying to its helper) gets SIGTERM and may
// clean up and answer; a member of its group that ignores SIGTERM is killed once the child is gone.
TEST(Process, AnEndedContextTerminatesFirstThenKillsWhatIsLeft) {
  auto ctx = Context::background().withTimeout(300ms);
  // The subshell's sleep keeps ignoring SIGTERM across exec. The shell itself sits in wait, which
  // a trapped signal interrupts at once; with sleep in the foreground the trap would run only
  // after that command ended.
  auto r = run(ctx, sh("(trap '' TERM; exec sleep 60) & echo $!; trap 'echo cleaned up; exit 7' TERM; "
                       "sleep 60 & wait"));
  EXPECT_TRUE(r.contextEnded);
  EXPECT_EQ(r.error().text(), "exit status 7");
  // atoi stops at the first newline, so the process id must be printed before "cleaned up".
  pid_t stubborn = std::atoi(r.out.c_str());
  EXPECT_NE(r.out.find("\ncleaned up\n"), std::string::npos) << r.out;
  ASSERT_GT(stubborn, 0);
  EXPECT_TRUE(testing::processEnds(stubborn));
}

TEST(Process, AnEndedContextStartsNothing) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = run(ctx, Command{.program = "true"});
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.contextEnded);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
}

TEST(Process, AGrandchildHoldingThePipeDoesNotHoldTheCaller) {
  // The child exits at once; its background grandchild keeps stdout open for a minute.
  auto start = std::chrono::steady_clock::now();
  // Without a wait the shell exits right after the echo, so run() has to return although the
  // output pipe never reached end of file.
  auto r = run(Context::background(), sh("sleep 60 & echo $!"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(r.ok()) << r.error().text();
  pid_t grandchild = std::atoi(r.out.c_str());
  // atoi gives 0 when nothing was printed, and kill with 0 would signal the test's own process
  // group, so this must stop the test first.
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(Process, AFloodIsCutAtTheCap) {
  // Both streams exceed the cap, yet the child has to succeed: what is over the cap must still be
  // read and dropped, or head would block on a full pipe.
  auto r = run(Context::background(), sh("head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.out.size(), kProcessOutputCap);
  EXPECT_EQ(r.err.size(), kProcessOutputCap);
  EXPECT_TRUE(r.truncated);

  // The numbers take 4,088,895 bytes with their newlines. With keepLast the beginning is dropped,
  // so the text must end with the last two numbers.
  auto last = Command{.program = "seq", .args = {"1", "600000"}, .keepLast = true};
  auto tail = run(Context::background(), last);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail.out.size(), kProcessOutputCap);
  EXPECT_TRUE(tail.out.ends_with("\n599999\n600000\n"));
  EXPECT_TRUE(tail.truncated);

  auto small = run(Context::background(), Command{.program = "seq", .args = {"3"}, .keepLast = true});
  EXPECT_EQ(small.out, "1\n2\n3\n");
  EXPECT_FALSE(small.truncated);
}

TEST(Process, OnlyTheThreeStandardDescriptorsAreInherited) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would take the place of a standard descriptor, and the listing could then not
  // reveal a leak.
  ASSERT_GE(leaky, 3);
  auto r = run(Context::background(), sh("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(Process, TheChildStartsWithAnEmptyMaskAndDefaultDispositions) {
  // Blocked and ignored signals both survive exec, so the child would start with these settings
  // unless the runner resets them. grep runs without a shell in between, so /proc/self/status
  // describes the direct child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto oldHup = ::signal(SIGHUP, SIG_IGN);
  auto r = run(Context::background(), Command{.program = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  ::signal(SIGHUP, oldHup);
  ::signal(SIGPIPE, oldPipe);
  // Restored before the assertions, since a failed ASSERT leaves the test and the later tests
  // share this thread.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok());
  // Reads the hexadecimal mask after the key, colon and tab. A missing line gives all ones, which
  // fails the checks for zero. Signal n is bit n-1, so 32 and 33 together are 0x180000000.
  auto field = [&](const std::string& key) {
    auto at = r.out.find(key + ":\t");
    return at == std::string::npos ? ~0ULL : std::strtoull(r.out.c_str() + at + key.size() + 2, nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0ULL) << r.out;
  // glibc's spawn leaves its two internal real-time signals (32, 33) ignored; the new program's
  // own C library installs their handlers again. Every ordinary signal must be at its default.
  EXPECT_EQ(field("SigIgn") & ~0x180000000ULL, 0ULL) << r.out;
}

TEST(Process, CredentialsOfTheConfigurationStayOutOfTheEnvironment) {
  ::setenv("ZTV_ENROLL_TOKEN", "enroll-secret", 1);
  ::setenv("PROCESS_TEST_VISIBLE", "yes", 1);
  auto r = run(Context::background(), Command{.program = "env"});
  ::unsetenv("ZTV_ENROLL_TOKEN");
  ::unsetenv("PROCESS_TEST_VISIBLE");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.find("enroll-secret"), std::string::npos);
  // Finding the harmless variable shows that the environment was passed on, so the token is not
  // absent merely because everything is.
  EXPECT_NE(r.out.find("PROCESS_TEST_VISIBLE=yes"), std::string::npos);
}

class ProcessPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.path();
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
  }
  // Runs even when a failed ASSERT ends the test body early, so the tests may change PATH without
  // restoring it themselves.
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement. A file still open for writing
    // could not be executed, and chmod afterwards sets the exact mode whatever the umask is.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  testing::TempDir temp_{"ztv-process"};
  std::filesystem::path dir_;
  std::string oldPath_;
};

TEST_F(ProcessPath, NamesAreFoundOnPathInOrder) {
  script("ztv-hello", "echo first");
  ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  auto r = run(Context::background(), Command{.program = "ztv-hello"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.out, "first\n");
  EXPECT_EQ(*lookPath("ztv-hello"), (dir_ / "ztv-hello").string());
}

TEST_F(ProcessPath, MissingOrUnusableProgramsAreOrdinaryFailures) {
  script("not-executable", "echo no", 0644);
  ::setenv("PATH", (std::string("relative:") + dir_.string() + ":" + oldPath_).c_str(), 1);
  // The same 0644 file gives two texts: the search on PATH passes over it and reports "not found",
  // while naming it by its path reports "permission denied".
  struct Case {
    std::string program, want;
  } cases[] = {
      {"ztv-no-such-program", "exec: \"ztv-no-such-program\": executable file not found in $PATH"},
      {"not-executable", "exec: \"not-executable\": executable file not found in $PATH"},
      {"/nonexistent/ztv-x", "exec: \"/nonexistent/ztv-x\": no such file or directory"},
      {(dir_ / "not-executable").string(), "exec: \"" + (dir_ / "not-executable").string() + "\": permission denied"},
      {"", "exec: \"\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto r = run(Context::background(), Command{.program = c.program});
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(ProcessPath, RelativePathEntriesAreNotSearched) {
  script("ztv-relative", "echo should-not-run");
  ::setenv("PATH", ".", 1);
  auto cwd = std::filesystem::current_path();
  // With the script in the current directory and PATH set to ".", a search that honoured relative
  // entries would find it.
  std::filesystem::current_path(dir_);
  auto r = lookPath("ztv-relative");
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace ztv
