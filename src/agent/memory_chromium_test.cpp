// Memory pressure met before the kernel's OOM killer, in a real headless Chromium whose page
// allocates memory steadily: the browser runs in a memory cgroup of the test's own with a small
// limit, the agent's memory reader measures that cgroup (its limit less what its processes use),
// and the agent's care reloads the page while the browser still lives. Left alone afterwards, the
// page grows until the kernel kills it inside the cgroup: the reload came first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent/agent.hpp"
#include "local/http_server.hpp"
#include "testing/chromium.hpp"
#include "testing/eventually.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;
using ztv::testing::Chromium;
using ztv::testing::eventually;

constexpr std::uint64_t kLimit = 640ull << 20;  // the browser's memory
constexpr std::uint64_t kLow = 256ull << 20;    // pressure below this much left

// Two MiB every 25 ms, each page touched so that it counts.
constexpr const char* kLeakyPage =
    "<!doctype html><title>leak</title><script>var kept=[];"
    "setInterval(function(){var a=new Uint8Array(2<<20);a.fill(1);kept.push(a);},25);</script>";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t readNumber(const std::string& path) {
  try {
    return std::stoull(readText(path));
  } catch (...) {
    return 0;
  }
}

// The value of key in a "key value" file such as memory.stat or memory.oom_control.
std::uint64_t field(const std::string& path, const std::string& key) {
  std::istringstream in(readText(path));
  std::string name;
  std::uint64_t value = 0;
  while (in >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

// A memory cgroup (version 1) that the test makes and removes.
class MemoryGroup {
 public:
  static constexpr const char* kRoot = "/sys/fs/cgroup/memory";
  // Empty when none can be made here; why in reason.
  static std::unique_ptr<MemoryGroup> make(std::uint64_t limit, std::string& reason) {
    if (::geteuid() != 0) {
      reason = "making a memory cgroup needs root";
      return nullptr;
    }
    if (!std::filesystem::exists(std::string(kRoot) + "/memory.limit_in_bytes")) {
      reason = std::string("no cgroup v1 memory controller at ") + kRoot;
      return nullptr;
    }
    std::string path = std::string(kRoot) + "/ztv-care-" + std::to_string(::getpid());
    std::error_code ec;
    if (!std::filesystem::create_directory(path, ec)) {
      reason = "cannot make " + path + ": " + ec.message();
      return nullptr;
    }
    std::unique_ptr<MemoryGroup> group(new MemoryGroup(path));
    // No swap either: the limit is the memory there is.
    if (!group->write("memory.limit_in_bytes", limit) ||
        (std::filesystem::exists(path + "/memory.memsw.limit_in_bytes") &&
         !group->write("memory.memsw.limit_in_bytes", limit))) {
      reason = "cannot limit " + path;
      return nullptr;
    }
    return group;
  }
  ~MemoryGroup() {
    // The browser's processes are killed by now; the last of them may still be leaving.
    eventually([&] { return ::rmdir(path_.c_str()) == 0 || errno == ENOENT; }, 20s);
  }
  const std::string& path() const { return path_; }

  // What the agent reads as the board's memory: the limit as the total, and as available what
  // the processes have not taken (file pages the kernel can drop count as available, as they do
  // in MemAvailable).
  telemetry::Memory memory() const {
    std::uint64_t limit = readNumber(path_ + "/memory.limit_in_bytes");
    std::uint64_t usage = readNumber(path_ + "/memory.usage_in_bytes");
    std::uint64_t droppable = field(path_ + "/memory.stat", "total_inactive_file");
    std::uint64_t used = usage > droppable ? usage - droppable : 0;
    return {.totalKiB = limit / 1024, .availableKiB = limit > used ? (limit - used) / 1024 : 0};
  }
  std::uint64_t oomKills() const { return field(path_ + "/memory.oom_control", "oom_kill"); }

 private:
  explicit MemoryGroup(std::string path) : path_(std::move(path)) {}
  bool write(const std::string& file, std::uint64_t value) const {
    std::ofstream out(path_ + "/" + file);
    out << value;
    out.flush();
    return out.good();
  }
  std::string path_;
};

class MemoryPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Chromium::available()) GTEST_SKIP() << "chromium is not installed at " << Chromium::path();
    std::string reason;
    group = MemoryGroup::make(kLimit, reason);
    if (!group) GTEST_SKIP() << "no memory cgroup for the browser: " << reason;
    // The browser enters the cgroup before it starts, so all its processes are counted there.
    std::string wrapper = scripts.path() + "/chromium-in-cgroup";
    std::ofstream(wrapper) << "#!/bin/sh\necho $$ > '" << group->path() << "/cgroup.procs' || exit 1\nexec '"
                           << Chromium::path() << "' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    const char* before = std::getenv("ZTV_CHROMIUM");
    previous = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("ZTV_CHROMIUM", wrapper.c_str(), 1);
    auto started = Chromium::start();
    restoreEnvironment();
    ASSERT_TRUE(started) << started.error().text();
    chrome = std::move(*started);
  }
  void TearDown() override {
    restoreEnvironment();
    if (HasFailure()) std::cerr << "agent log:\n" << lines.text();
    stop.cancel();
    agent.reset();
    chrome.reset();  // kills the browser: the cgroup can go
    group.reset();
  }
  void restoreEnvironment() {
    if (previous) ::setenv("ZTV_CHROMIUM", previous->c_str(), 1);
    else ::unsetenv("ZTV_CHROMIUM");
  }

  ztv::testing::TempDir scripts, state;
  std::optional<std::string> previous;
  std::unique_ptr<MemoryGroup> group;
  std::unique_ptr<Chromium> chrome;
  ztv::testing::LogCapture lines;
  Context stop = Context::background().withCancel();
  std::shared_ptr<Agent> agent;
};

TEST_F(MemoryPressure, ReloadsTheLeakingPageBeforeTheKernelKillsIt) {
  auto listening = local::HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(listening) << listening.error().text();
  std::unique_ptr<local::HttpServer> site = std::move(*listening);
  site->Serve([](const local::HttpRequest&) {
    return local::HttpResponse{200, {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}}, kLeakyPage};
  }, 5s);
  const std::string url = "http://" + site->Addr() + "/";

  config::Config cfg = config::Defaults();
  cfg.StateDir = state.path();
  cfg.Dev = true;
  cfg.Hostname = "screen-7";
  cfg.CDPURL = chrome->cdpURL();
  cfg.ListenAddr = "127.0.0.1:1";
  cfg.BrowserRefreshAt = -1;
  cfg.MemoryLow = {.bytes = kLow, .percent = 0};
  agent = buildAgent(cfg, lines.logger(), stop);
  // Ticks come as fast as the test runs them; the minute of pressure passes on this clock.
  SteadyTime tickTime = std::chrono::steady_clock::now();
  agent->monotonic = [&] { return tickTime; };
  agent->meminfo = [&] { return group->memory(); };
  agent->OnDesiredState({.Version = 1,
                         .Content = {R"({"default":{"id":"w","name":"leak","type":"website","config":{"url":")" + url +
                                     R"("}},"schedules":[],"source":"default"})"},
                         .Settings = {"{}"},
                         .UpdatedAt = Time::now()});

  player::CDP eye(chrome->cdpURL(), Context::background(), Logger([](std::string_view) {}), player::CDP::Options{});
  auto kept = [&]() -> long {
    auto n = eye.evaluateString(Context::background().withTimeout(5s), "String(window.kept ? kept.length : -1)");
    return n ? std::stol(*n) : -1;
  };
  ASSERT_TRUE(eventually([&] { return kept() > 0; }, 30s)) << "the page does not run";

  // The agent's care, one tick after another, until it has reloaded the page.
  long before = 0;
  std::uint64_t killsAtReload = 0;
  telemetry::Memory seen;
  bool reloaded = eventually([&] {
    tickTime += kMemoryCheckEvery;
    seen = group->memory();
    before = kept();
    agent->careTick(stop);
    killsAtReload = group->oomKills();
    return lines.contains("memory low; reloading page") || killsAtReload > 0;
  }, 40s);
  ASSERT_TRUE(reloaded) << "memory never ran low";
  EXPECT_TRUE(lines.contains("memory low; reloading page")) << "the kernel killed first";
  EXPECT_EQ(killsAtReload, 0u);
  EXPECT_LT(seen.availableKiB * 1024, kLow);
  std::cout << "reloaded with " << seen.availableKiB / 1024 << " MiB of " << seen.totalKiB / 1024
            << " MiB left; the page held " << before * 2 << " MiB\n";
  // The page started again from nothing.
  EXPECT_TRUE(eventually([&] {
    long now = kept();
    return now >= 0 && now < before;
  }, 20s));
  EXPECT_EQ(lines.count("memory low; restarting browser"), 0u);

  // Without the agent's care the page grows on until the kernel kills it.
  EXPECT_TRUE(eventually([&] { return group->oomKills() > 0; }, 30s)) << "no OOM kill within 30 s";
  site->Shutdown(1s);
}

}  // namespace
}  // namespace ztv::agent
