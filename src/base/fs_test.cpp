#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

// A path of this build, generated beside the test (ztv_test_paths).
extern const char kFsWriteProbe[];

namespace ztv::fs {
namespace {

TEST(Fs, AtomicWriteLeavesNoTwinAndNarrowsALeftoverTwinsMode) {
  testing::TempDir root("ztv-fs");
  ASSERT_TRUE(root.ok());
  std::string dir = root.file("a/b");
  ASSERT_TRUE(mkdirAll(dir, 0750));
  struct stat sb{};
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);
  std::string path = join(dir, "device.json");
  ASSERT_TRUE(writeFile(path + ".tmp", "old", 0644));  // a leftover from a crash, too wide
  ASSERT_TRUE(writeAtomic(path, "secret", 0600));
  EXPECT_EQ(readFile(path).value_or(""), "secret");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(readFile(join(dir, "missing")).has_value());
  // The same in pieces, written in order.
  ASSERT_TRUE(writeAtomic(path, std::vector<std::string_view>{"new ", "", "secret"}, 0600));
  EXPECT_EQ(readFile(path).value_or(""), "new secret");
}

// Runs fn in a forked child and gives its exit status; a child still running after the limit is
// killed and gives nullopt, so a call that hangs fails the test instead of stalling the run.
std::optional<int> inChild(const std::function<int()>& fn, std::chrono::seconds limit = std::chrono::seconds(20)) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  if (pid < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

TEST(Fs, ReadTakesOnlyRegularFilesUpToTheCapAndNeverBlocks) {
  testing::TempDir dir("ztv-fs");
  ASSERT_TRUE(writeFile(dir.file("five"), "12345", 0600));
  ASSERT_TRUE(writeFile(dir.file("six"), "123456", 0600));
  ASSERT_TRUE(writeFile(dir.file("empty"), "", 0600));
  ASSERT_EQ(::mkfifo((dir.file("fifo")).c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir.file("zero-link")).c_str()), 0);
  ASSERT_EQ(::symlink((dir.file("five")).c_str(), (dir.file("five-link")).c_str()), 0);
  constexpr int kRead = 0, kRefused = 10;
  struct Case {
    std::string path;
    std::size_t cap;
    int want;
    const char* content;
  } cases[] = {
      {dir.file("five"), 5, kRead, "12345"},
      {dir.file("five-link"), 5, kRead, "12345"},
      {dir.file("empty"), 5, kRead, ""},
      {dir.file("six"), 5, kRefused, nullptr},
      {dir.file("fifo"), kMaxFileBytes, kRefused, nullptr},  // no writer: a blocking open waits forever
      {"/dev/zero", kMaxFileBytes, kRefused, nullptr},   // endless: an unbounded read fills memory
      {dir.file("zero-link"), kMaxFileBytes, kRefused, nullptr},
      {dir.path(), kMaxFileBytes, kRefused, nullptr},
      {dir.file("missing"), kMaxFileBytes, kRefused, nullptr},
      {"/proc/self/status", kMaxFileBytes, kRead, nullptr},  // says size 0, has text
  };
  for (const auto& c : cases) {
    auto status = inChild([&] {
      auto got = readFile(c.path, c.cap);
      if (!got) return kRefused;
      if (c.content) return *got == c.content ? kRead : 1;
      return got->empty() ? 1 : kRead;
    });
    EXPECT_EQ(status, std::optional<int>(c.want)) << c.path;
  }
  auto err = readFile(dir.file("fifo"));
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text().find("not a regular file"), std::string::npos) << err.error().text();
}

TEST(Fs, FailedAtomicWriteLeavesTheOldFileWholeAndNoTwin) {
  testing::TempDir dir("ztv-fs");
  const std::string path = dir.file("state.json"), twin = path + ".tmp";
  const std::string old = "{\"version\":1}";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> limit;  // runs in the child before the write
  } cases[] = {
      // The card is full: the write stops part-way.
      {"file size limit", [] {},
       [] {
         struct rlimit lim{4096, 4096};
         ::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &lim);
       }},
      // A FIFO in the twin's place: a blocking open would wait for a reader forever.
      {"fifo twin", [&] { ::mkfifo(twin.c_str(), 0600); }, [] {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeAtomic(path, old, 0600)) << c.name;
    c.prepare();
    auto status = inChild([&] {
      c.limit();
      return writeAtomic(path, std::string(64 * 1024, 'x'), 0600) ? 1 : 0;
    });
    EXPECT_EQ(status, std::optional<int>(0)) << c.name << ": the write must fail and say so";
    EXPECT_EQ(readFile(path).value_or("<unreadable>"), old) << c.name;
    EXPECT_NE(::access(twin.c_str(), F_OK), 0) << c.name << ": a part of the new file was left behind";
    EXPECT_TRUE(writeAtomic(path, "{\"version\":2}", 0600)) << c.name << ": the next write must work";
    ::unlink(twin.c_str());
  }
  // A rename that fails (a directory in the way) reports its error and removes the twin.
  ASSERT_EQ(::mkdir((dir.file("taken")).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.file("taken/sub")).c_str(), 0700), 0);
  EXPECT_FALSE(writeAtomic(dir.file("taken"), "x", 0600));
  EXPECT_NE(::access((dir.file("taken.tmp")).c_str(), F_OK), 0);
  EXPECT_FALSE(syncDir(dir.file("missing")));
  EXPECT_TRUE(syncDir(dir.path()));
}

// The flushes are what make the write survive a power cut, and nothing else shows them: the
// test watches the system calls of a real write.
TEST(Fs, AtomicWriteFlushesTheFileBeforeTheRenameAndTheDirectoryAfterIt) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  testing::TempDir dir("ztv-fs");
  const std::string path = dir.file("device.json"), trace = dir.file("trace");
  // LeakSanitizer cannot run under ptrace; in the sanitizer build the probe goes without it.
  std::string cmd = "ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -qq -o " + trace +
                    " -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 " + kFsWriteProbe + " " + path +
                    " whole";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(readFile(path).value_or(""), "whole");
  // The calls on our two paths, as "open <path> <fd>", "sync <fd>" and "rename".
  std::vector<std::string> calls;
  std::map<std::string, std::string> fdPath;
  std::istringstream lines(readFile(trace).value_or(""));
  const std::regex open(R"re(openat\(AT_FDCWD, "([^"]*)", [^)]*\)\s*= (\d+))re");
  const std::regex sync(R"re(f(?:data)?sync\((\d+)\)\s*= 0)re");
  const std::regex rename(R"re(rename(?:at2?)?\(.*"([^"]*)\.tmp".*\)\s*= 0)re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, open) && (m[1] == path + ".tmp" || m[1] == dir.path())) {
      fdPath[m[2]] = m[1];
      calls.push_back("open " + std::string(m[1]));
    } else if (std::regex_search(line, m, sync) && fdPath.count(m[1])) {
      calls.push_back("sync " + fdPath[m[1]]);
    } else if (std::regex_search(line, m, rename) && m[1] == path) {
      calls.push_back("rename");
    }
  }
  std::vector<std::string> want = {"open " + path + ".tmp", "sync " + path + ".tmp", "rename", "open " + dir.path(),
                                   "sync " + dir.path()};
  EXPECT_EQ(calls, want) << readFile(trace).value_or("");
}

}  // namespace
}  // namespace ztv::fs
