// The self-update's life: the table of transitions, and a kill at every step of a real update
// (download cut once, checks, install, the starts, confirmation or rollback): the files left at
// that moment must lead the next start to the right state and the right executable.
#include "update/lifecycle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "cloud/client.hpp"
#include "testing/fake_servers.hpp"
#include "testing/temp_dir.hpp"
#include "update/signing_key_test.hpp"
#include "update/update.hpp"

namespace ztv::update {
namespace {

using testing::HttpExchange;
using testing::HttpReply;
using S = State;
using E = Event;

TEST(Lifecycle, Transitions) {
  struct Row {
    State from;
    Event on;
    std::optional<State> to;  // none: not allowed, nothing happens
  };
  const Row rows[] = {
      {S::Idle, E::Fetch, S::Downloading},
      {S::Pending, E::Fetch, S::Downloading},
      {S::Installed, E::Fetch, S::Downloading},
      {S::Downloading, E::Cut, S::Downloading},
      {S::Downloading, E::Fetch, S::Downloading},
      {S::Downloading, E::Dropped, S::Idle},
      {S::Downloading, E::Completed, S::Downloaded},
      {S::Downloaded, E::Refused, S::Idle},
      {S::Downloaded, E::Verified, S::Staged},
      {S::Staged, E::Marked, S::Staged},
      {S::Staged, E::InstallFailed, S::Idle},
      {S::Staged, E::Installed, S::Installed},
      {S::Pending, E::Started, S::Pending},
      {S::Pending, E::Confirmed, S::Committed},
      {S::Pending, E::CommitFailed, S::Pending},
      {S::Pending, E::RolledBack, S::RolledBack},
      {S::Pending, E::RollbackFailed, S::Idle},
      // A session of the process that installed the executable confirms nothing: the new one
      // has not started yet. Nor does one while a run decides about the mark, or with nothing pending.
      {S::Installed, E::Confirmed, std::nullopt},
      {S::Downloading, E::Confirmed, std::nullopt},
      {S::Staged, E::Confirmed, std::nullopt},
      {S::Idle, E::Confirmed, std::nullopt},
      {S::Idle, E::Started, std::nullopt},
      {S::Idle, E::RolledBack, std::nullopt},
      {S::Installed, E::Started, std::nullopt},
      // Nothing is installed that was not checked, nor checked that was not whole.
      {S::Downloading, E::Installed, std::nullopt},
      {S::Downloading, E::Verified, std::nullopt},
      {S::Downloaded, E::Marked, std::nullopt},
      {S::Committed, E::RolledBack, std::nullopt},
      {S::RolledBack, E::Fetch, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(next(r.from, r.on), r.to) << name(r.from) << " on " << name(r.on);
  }
  // Every allowed transition is in the rows above.
  for (const auto& t : transitions()) {
    bool listed = false;
    for (const auto& r : rows) listed = listed || (r.from == t.from && r.on == t.on && r.to == t.to);
    EXPECT_TRUE(listed) << name(t.from) << " on " << name(t.on);
  }
}

const std::string kOld = "old executable";
const std::string kNew = "\x7f" "ELF new agent " + std::string(200000, 'n');

// The install helper's own files beside the executable, as the real helper keeps them: the
// previous executable as ".prev" until a commit, restored by a rollback.
class DiskInstaller final : public Installer {
 public:
  explicit DiskInstaller(std::string target) : target_(std::move(target)) {}
  Done CommitAgent(const Context&) override {
    std::remove((target_ + ".prev").c_str());
    return {};
  }
  Done InstallAgent(const Context&, const std::string& path, const std::string&, const std::string&) override {
    auto bytes = fs::readFile(path, 1 << 20);
    if (!bytes) return fail(bytes.error());
    std::remove((target_ + ".prev").c_str());
    if (::link(target_.c_str(), (target_ + ".prev").c_str()) != 0) return fail("link");
    return fs::writeAtomic(target_, *bytes, 0755);
  }
  Done RollbackAgent(const Context&) override {
    if (std::rename((target_ + ".prev").c_str(), target_.c_str()) != 0) return fail("no previous executable");
    return {};
  }

 private:
  std::string target_;
};

using Files = std::map<std::string, std::string>;

Files filesUnder(const std::string& dir) {
  Files out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = fs::readFile(e.path().string(), 1 << 20).value_or("?");
  }
  return out;
}

void restore(const std::string& dir, const Files& files) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
  for (const auto& [path, bytes] : files) {
    ASSERT_TRUE(fs::mkdirAll(fs::dirName(path), 0750));
    ASSERT_TRUE(fs::writeFile(path, bytes, 0755));
  }
}

// The next start after a kill at one step: how it ends, where the update stands after it, and
// which executable is in place.
struct AfterKill {
  StartOutcome outcome;
  State state;
  const std::string* executable;
  const char* pending;  // update-pending afterwards ("<none>": no file)
};

TEST(Lifecycle, AKillAtEveryStepLeadsTheNextStartToTheRightState) {
  Key signer;
  const std::size_t third = kNew.size() / 3;
  // Each step of one update's life, in order, and what the next start makes of its files.
  struct Step {
    Event on;
    AfterKill after;
  };
  const AfterKill idleOld{StartOutcome::Continue, S::Idle, &kOld, "<none>"};
  const std::vector<Step> life = {
      {E::Fetch, idleOld},
      {E::Cut, idleOld},  // the part is kept for the next run of the same manifest
      {E::Fetch, idleOld},
      {E::Completed, idleOld},
      {E::Verified, idleOld},
      // Marked before the executable changes: the old one counts its starts and is kept.
      {E::Marked, {StartOutcome::Continue, S::Pending, &kOld, "1"}},
      {E::Installed, {StartOutcome::Continue, S::Pending, &kNew, "1"}},
      {E::Started, {StartOutcome::Continue, S::Pending, &kNew, "2"}},
      {E::Started, {StartOutcome::Continue, S::Pending, &kNew, "3"}},
      {E::Started, {StartOutcome::RolledBack, S::RolledBack, &kOld, "<none>"}},
  };
  const Step confirmed{E::Confirmed, {StartOutcome::Continue, S::Idle, &kNew, "<none>"}};
  const Step rolledBack{E::RolledBack, {StartOutcome::Continue, S::Idle, &kOld, "<none>"}};

  for (bool withInstaller : {true, false}) {
    for (bool healthy : {true, false}) {
      std::string mode =
          std::string(withInstaller ? "installer" : "development") + (healthy ? ", confirmed" : ", rolled back");
      testing::TempDir tmp("update-life");
      std::string stateDir = fs::join(tmp.path(), "state"), binary = fs::join(tmp.path(), "ztv-agent");
      ASSERT_TRUE(fs::mkdirAll(stateDir, 0750));
      ASSERT_TRUE(fs::writeFile(binary, kOld, 0755));
      std::atomic<int> answered = 0;
      testing::HttpServer origin([&](const HttpExchange& ex) {
        if (answered++ == 0) {
          HttpReply r{200, kNew.substr(0, third), "application/octet-stream", kNew.size(), false, {{"ETag", "\"n\""}}};
          return r;
        }
        std::size_t from = std::stoul(ex.headers.at("range").substr(6));
        return HttpReply{206, kNew.substr(from), "application/octet-stream", {}, false,
                         {{"ETag", "\"n\""},
                          {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(kNew.size() - 1) +
                                                "/" + std::to_string(kNew.size())}}};
      });
      cloud::Client client("http://127.0.0.1:1", "0.2.12", Logger([](std::string_view) {}));
      DownloadThrough through(client);
      auto process = [&](const char* version) {
        auto u = Updater::New(version, stateDir, signer.publicBase64(), Logger([](std::string_view) {}), binary);
        EXPECT_TRUE(u);
        if (withInstaller) (*u)->SetInstaller(std::make_shared<DiskInstaller>(binary));
        return std::move(*u);
      };
      // The whole life, with the files as they are after each step.
      std::vector<std::pair<Event, Files>> snapshots;
      auto watch = [&](Updater& u) {
        u.SetObserver([&](State, Event on, State) { snapshots.emplace_back(on, filesUnder(tmp.path())); });
      };
      auto first = process("0.2.12");
      watch(*first);
      Manifest m{"0.2.13", origin.url() + "/ztv-agent", sha256Hex(kNew), signer.sign(kNew), ""};
      ASSERT_TRUE(first->Apply(Context::background(), through, m)) << mode;
      EXPECT_EQ(first->CurrentState(), S::Installed) << mode;
      for (int start = 0; start < 3; ++start) {
        auto next = process("0.2.13");
        watch(*next);
        EXPECT_EQ(next->Startup(Context::background()), StartOutcome::Continue) << mode;
        EXPECT_EQ(next->CurrentState(), S::Pending) << mode;
        if (healthy && start == 2) next->Healthy(Context::background());
      }
      if (!healthy) {
        auto last = process("0.2.13");
        watch(*last);
        EXPECT_EQ(last->Startup(Context::background()), StartOutcome::RolledBack) << mode;
        EXPECT_EQ(last->CurrentState(), S::RolledBack) << mode;
      }

      std::vector<Step> steps = life;
      steps.push_back(healthy ? confirmed : rolledBack);
      ASSERT_EQ(snapshots.size(), steps.size()) << mode;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string at =
            mode + ", killed after step " + std::to_string(i) + " (" + std::string(name(steps[i].on)) + ")";
        EXPECT_EQ(snapshots[i].first, steps[i].on) << at;
        restore(tmp.path(), snapshots[i].second);
        auto started = process("0.2.13");
        EXPECT_EQ(started->Startup(Context::background()), steps[i].after.outcome) << at;
        EXPECT_EQ(started->CurrentState(), steps[i].after.state) << at;
        EXPECT_EQ(fs::readFile(binary, 1 << 20).value_or("<none>"), *steps[i].after.executable) << at;
        EXPECT_EQ(fs::readFile(started->pendingPath()).value_or("<none>"), steps[i].after.pending) << at;
      }
    }
  }
}

}  // namespace
}  // namespace ztv::update
