/*
 * Drives the updater through its start counting, confirmation, rollback and manifest handling,
 * with a temporary state directory, a captured log and an install helper that only records calls.
 * Most tests write a count into update-pending by hand, call Startup or Healthy, then read back
 * the mark, the helper's counters and the log. The last test serves a manifest and an executable
 * over local HTTP and compares what a loop turn and a command do with the same input.
 */
#include "update/update.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/json_write.hpp"
#include "base/sha256.hpp"
#include "cloud/client.hpp"
#include "testing/fake_servers.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "update/signing_key_test.hpp"

namespace ztv::update {
namespace {

// Records what the updater asks of the install helper.
class RecordingInstaller : public Installer {
 public:
  // Counts the call before deciding its result, so a refused commit is counted too. The error text
  // reappears as err in the log line the retry test looks for.
  Done CommitAgent(const Context&) override {
    ++commits;
    if (commitWorks) return {};
    return fail("exit status 1");
  }
  // Accepts everything and touches no file, so an install here ends with the updater's own state
  // and mark, never with a replaced executable.
  Done InstallAgent(const Context&, const std::string&, const std::string&, const std::string&) override { return {}; }
  Done RollbackAgent(const Context&) override {
    ++rollbacks;
    if (rollbackWorks) return {};
    return fail("exit status 1");
  }
  int commits = 0, rollbacks = 0;
  bool rollbackWorks = true, commitWorks = true;
};

// GoogleTest builds a new fixture for each test, so directory, log and counters start fresh;
// updaters made within one test share them.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    dir = temp.path();
  }
  // No binary is given, which means the running one, here the test program itself. The installer
  // must therefore be set, or an install would rename files over that path.
  std::unique_ptr<Updater> make(const std::string& key = "") {
    auto u = Updater::New("0.2.12", dir, key, log.logger());
    EXPECT_TRUE(u.has_value());
    auto up = std::move(*u);
    up->SetInstaller(installer);
    return up;
  }
  // The placeholder tells a missing mark from one that exists but is empty.
  std::string pending() { return fs::readFile(fs::join(dir, "update-pending")).value_or("<none>"); }

  testing::TempDir temp{"ztv-update"};
  testing::LogCapture log;
  std::string dir;
  // Shared with the updater, so a test can flip the result flags and read the counters while the
  // updater holds it.
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
};

TEST_F(UpdaterTest, PublicKeyMustBeBase64OfThirtyTwoBytes) {
  // The first two are well-formed base64 of 31 and 33 bytes, one to each side of the required 32,
  // so only the decoded length can refuse them; the third has characters outside the alphabet.
  for (std::string bad : {base64Encode(std::string(31, 'k')), base64Encode(std::string(33, 'k')), std::string("not base64!")}) {
    auto u = Updater::New("0.2.12", dir, bad, Logger([](std::string_view) {}));
    ASSERT_FALSE(u.has_value()) << bad;
    EXPECT_EQ(u.error().text(), "UPDATE_PUBKEY is not a base64 ed25519 public key");
  }
  // Blanks and a line break around the key are tolerated, and PubKey holds the 32 decoded bytes,
  // not the base64 text.
  auto good = Updater::New("0.2.12", dir, "  " + base64Encode(std::string(32, 'k')) + "\n", Logger([](std::string_view) {}));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->PubKey, std::string(32, 'k'));
  // An empty key is no error: the updater is built without one.
  auto none = Updater::New("0.2.12", dir, "", Logger([](std::string_view) {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE((*none)->PubKey.has_value());
}

TEST_F(UpdaterTest, StartsAreCountedAndTheFourthRollsBack) {
  auto u = make();
  // Nothing pending: nothing happens.
  EXPECT_EQ(u->Startup(Context::background()), StartOutcome::Continue);
  EXPECT_EQ(pending(), "<none>");
  // Zero starts counted so far. The three starts below raise it to 1, 2 and 3 and go on; the next
  // one rolls back instead of writing 4.
  ASSERT_TRUE(fs::writeFile(u->pendingPath(), "0", 0640));
  for (const char* want : {"1", "2", "3"}) {
    EXPECT_EQ(u->Startup(Context::background()), StartOutcome::Continue);
    EXPECT_EQ(pending(), want);
  }
  // The caller ends the process with exit status 3 on this outcome.
  EXPECT_EQ(u->Startup(Context::background()), StartOutcome::RolledBack);
  EXPECT_EQ(installer->rollbacks, 1);
  EXPECT_EQ(pending(), "<none>");
  EXPECT_TRUE(log.contains("rolled back to the previous binary"));
}

TEST_F(UpdaterTest, FailedRollbackKeepsTheNewExecutable) {
  installer->rollbackWorks = false;
  auto u = make();
  // Already past the limit of three, and read as 7 despite the blanks, so the very first start
  // tries the rollback.
  ASSERT_TRUE(fs::writeFile(u->pendingPath(), " 7 ", 0640));
  // With no earlier executable restored, ending the process would gain nothing, so the start goes
  // on.
  EXPECT_EQ(u->Startup(Context::background()), StartOutcome::Continue);
  EXPECT_EQ(installer->rollbacks, 1);
  // The mark goes even though the rollback failed; otherwise every later start would try it again.
  EXPECT_EQ(pending(), "<none>");
  EXPECT_TRUE(log.contains("no rollback copy could be restored; keeping it"));
}

TEST_F(UpdaterTest, HealthyConfirmsOnlyAPendingUpdate) {
  auto u = make();
  // Without a mark, a session asks nothing of the helper and logs nothing.
  u->Healthy(Context::background());
  EXPECT_EQ(installer->commits, 0);
  EXPECT_TRUE(log.lines().empty());
  ASSERT_TRUE(fs::writeFile(u->pendingPath(), "2", 0640));
  u->Healthy(Context::background());
  EXPECT_EQ(installer->commits, 1);
  EXPECT_EQ(pending(), "<none>");
  EXPECT_TRUE(log.contains("\"update confirmed healthy\",\"version\":\"0.2.12\""));
}

// A failed commit keeps the mark: the next session tries again, and until one succeeds the starts
// are still counted, so the executable can still be rolled back.
TEST_F(UpdaterTest, TheMarkGoesOnlyAfterTheCommitSucceeded) {
  installer->commitWorks = false;
  auto u = make();
  ASSERT_TRUE(fs::writeFile(u->pendingPath(), "1", 0640));
  u->Healthy(Context::background());
  EXPECT_EQ(installer->commits, 1);
  // The count is neither removed nor raised by a failed confirmation; only starts raise it.
  EXPECT_EQ(pending(), "1");
  EXPECT_TRUE(log.contains(R"("level":"WARN","msg":"update commit failed; will retry","err":"exit status 1")"));
  EXPECT_FALSE(log.contains("update confirmed healthy"));
  installer->commitWorks = true;
  // The same updater retries, so no restart is needed between the two attempts.
  u->Healthy(Context::background());
  EXPECT_EQ(installer->commits, 2);
  EXPECT_EQ(pending(), "<none>");
  EXPECT_TRUE(log.contains("update confirmed healthy"));
}

// What the agent's update loop and its "update_agent" command get from the updater: the loop's
// turn logs a failed check and restarts only after an install; the command installs the
// executable it names, or else whatever the configured manifest says.
TEST_F(UpdaterTest, TheLoopsTurnAndTheCommandDecideInTheUpdater) {
  Key signer;
  // The literal is split because E is a hexadecimal digit: written in one piece, the escape would
  // swallow it.
  const std::string exe = "\x7f" "ELF agent 0.2.13";
  std::mutex manifestMutex;
  std::string manifestText;
  testing::HttpServer srv([&](const testing::HttpExchange& ex) {
    // The handler and the case loop both use manifestText, so both take the lock.
    std::lock_guard lock(manifestMutex);
    // An empty text falls through to the 404 below, which is how a case says there is no manifest.
    if (ex.target == "/manifest.json" && !manifestText.empty()) return testing::HttpReply{200, manifestText};
    if (ex.target == "/ztv-agent") return testing::HttpReply{200, exe, "application/octet-stream"};
    return testing::HttpReply{404, "missing"};
  });
  const Manifest named{"0.2.13", srv.url() + "/ztv-agent", sha256Hex(exe), signer.sign(exe), ""};
  // Only the version differs; digest and signature still match the served bytes, so the version
  // alone decides whether a turn installs.
  auto manifestOf = [&](const std::string& version) {
    Manifest m = named;
    m.Version = version;
    json::Writer w;
    encode(w, m);
    return w.take();
  };
  struct Case {
    const char* name;
    std::string manifest;  // served at /manifest.json; empty: 404
    bool command;          // the command, else the loop's turn
    bool givenURL;         // the command names the executable itself
    bool installed, restarted, failed;
  };
  const Case cases[] = {
      {"turn: no manifest", "", false, false, false, false, true},
      {"turn: the running version", manifestOf("0.2.12"), false, false, false, false, false},
      {"turn: another version", manifestOf("0.2.13"), false, false, true, true, false},
      {"command: a named executable, no manifest asked", "", true, true, true, false, false},
      {"command: the running version in the manifest", manifestOf("0.2.12"), true, false, false, false, false},
      {"command: no manifest", "", true, false, false, false, true},
  };
  for (const auto& c : cases) {
    // A mark left by an earlier case would make the next updater begin as Pending instead of Idle.
    // The result is ignored, since the file may not exist.
    std::remove(fs::join(dir, "update-pending").c_str());
    {
      std::lock_guard lock(manifestMutex);
      manifestText = c.manifest;
    }
    // The server's request list and the log grow over all cases, so each case remembers where its
    // own part begins.
    std::size_t asked = srv.requests().size();
    // A new updater for each case, because the Installed state is held in memory.
    auto u = make(signer.publicBase64());
    cloud::Client client("http://127.0.0.1:1", "0.2.12", Logger([](std::string_view) {}));
    DownloadThrough through(client);
    std::size_t warnings = log.count("update check");
    int restarts = 0;
    bool failed = false;
    if (c.command) {
      Manifest given = c.givenURL ? named : Manifest{};
      failed = !u->Command(Context::background(), through, given, srv.url() + "/manifest.json");
    } else {
      u->Turn(Context::background(), through, srv.url() + "/manifest.json", [&](const Context&) { ++restarts; });
      // Turn returns nothing, so its failure shows only as one more warning in the log.
      failed = log.count("update check") > warnings;
    }
    EXPECT_EQ(failed, c.failed) << c.name;
    EXPECT_EQ(u->CurrentState() == State::Installed, c.installed) << c.name;
    EXPECT_EQ(restarts, c.restarted ? 1 : 0) << c.name;
    auto requests = srv.requests();
    bool manifestAsked = false;
    for (std::size_t i = asked; i < requests.size(); ++i) {
      manifestAsked = manifestAsked || requests[i].target == "/manifest.json";
    }
    // The manifest is fetched in every case but the one whose command names a URL itself.
    EXPECT_EQ(manifestAsked, !c.givenURL) << c.name;
  }
  EXPECT_TRUE(log.contains(R"("level":"WARN","msg":"update check","err":"download: HTTP 404")")) << log.text();
}

}  // namespace
}  // namespace ztv::update
