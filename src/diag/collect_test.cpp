// Collect with fake tools first on PATH: every section in its order with its command line,
// failures and missing tools written into the bundle, secrets redacted, hung tools cut off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/fs.hpp"
#include "testing/fake_programs.hpp"
#include "testing/temp_dir.hpp"
#include "diag/diag.hpp"

namespace ztv::diag {
namespace {

using namespace std::chrono_literals;

// A directory of fake tools that is the whole search path while the test runs (the recording
// fakes of FakePrograms need the system's tools on PATH, so these are plain scripts).
class FakeTools {
 public:
  void add(const std::string& name, const std::string& script) {
    EXPECT_TRUE(testing::replaceFile(path(name), "#!/bin/sh\n" + script + "\n", 0755));
  }
  std::string path(const std::string& name) const { return fs::join(dir_.path(), name); }

 private:
  testing::TempDir dir_{"ztv-tools"};
  testing::ScopedPath searched_{dir_.path()};
};

// The titles of a bundle's sections, in order.
std::vector<std::string> titles(const std::string& bundle) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = bundle.find("\n== ", pos)) != std::string::npos) {
    size_t end = bundle.find(" ==\n", pos + 4);
    out.push_back(bundle.substr(pos + 4, end - pos - 4));
    pos = end;
  }
  return out;
}

// The body of the section with this title.
std::string body(const std::string& bundle, const std::string& title) {
  std::string head = "\n== " + title + " ==\n";
  size_t start = bundle.find(head);
  if (start == std::string::npos) return "<no section>";
  start += head.size();
  size_t end = bundle.find("\n\n== ", start);
  if (end == std::string::npos) end = bundle.size() - 1;
  return bundle.substr(start, end - start);
}

Options options() {
  Options o;
  o.Agent = "0.2.12";
  o.Model = "Raspberry Pi 4 Model B";
  o.Worker = "https://worker.example";
  o.StateDir = "/var/lib/ztv-agent";
  o.Started = std::chrono::steady_clock::now() - 187s;
  o.Helper = "/usr/local/bin/zentrova-diag";
  o.HelperCalls = std::make_shared<Helpers>(false, Logger([](std::string_view) {}));
  o.Extra = {{"player", "state=playing"}, {"capabilities", "wifi=true"}, {"os updates (cached status)", "pending=0"}};
  return o;
}

TEST(Collect, EverySectionInOrderWithItsCommandAndSecretsRedacted) {
  FakeTools tools;
  // Each tool shows the arguments it was given.
  for (const char* t : {"uname", "systemctl", "df", "free", "vcgencmd", "ls"}) tools.add(t, "echo \"$0 $*\"");
  tools.add("ip", R"(if [ "$1" = "-4" ]; then echo partial; echo "boom: no netlink" >&2; exit 1; fi; exit 3)");
  // A tool whose output carries what must never leave the device (nmcli is not installed).
  tools.add("ss", "echo 'psk=MyWifiSecret123'; echo 'export API_TOKEN=tok-0123456789';"
                  "echo 'Authorization: Bearer sessiontoken0123456789'; echo 'LISTEN 0 4096 127.0.0.1:8091'");
  tools.add("sudo", "echo \"helper report $*\"; echo '  psk = HelperSeenSecret'");

  std::string bundle = Collect(Context::background(), options());

  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  std::string head = bundle.substr(0, bundle.find("\n\n== "));
  auto lines = [](std::string s) {
    std::vector<std::string> out;
    size_t p;
    while ((p = s.find('\n')) != std::string::npos) {
      out.push_back(s.substr(0, p));
      s.erase(0, p + 1);
    }
    out.push_back(s);
    return out;
  }(head);
  ASSERT_EQ(lines.size(), 7u) << head;
  EXPECT_EQ(lines[0], "Zentrova diagnostics");
  EXPECT_TRUE(lines[1].starts_with("collected: 20") && lines[1].ends_with("Z") && lines[1].size() == 31) << lines[1];
  EXPECT_EQ(lines[2], "agent: 0.2.12");
  EXPECT_EQ(lines[3], "model: Raspberry Pi 4 Model B");
  EXPECT_EQ(lines[4], std::string("host: ") + host);
  EXPECT_EQ(lines[5], "worker: https://worker.example");
  EXPECT_EQ(lines[6], "agent uptime: 3m7s");

  EXPECT_EQ(titles(bundle),
            (std::vector<std::string>{"os-release", "kernel", "uptime and load", "addresses", "routes", "resolv.conf",
                                      "network devices", "active connections", "services", "listening sockets",
                                      "disk", "memory", "cpu temperature (millidegrees)", "throttling",
                                      "state directory (names only)", "capabilities", "os updates (cached status)",
                                      "player", "privileged sections (zentrova-diag)"}));
  EXPECT_EQ(body(bundle, "kernel"), tools.path("uname") + " -a");
  EXPECT_EQ(body(bundle, "addresses"), "partial\n\n(ip -4 addr show failed: boom: no netlink)");
  EXPECT_EQ(body(bundle, "routes"), "\n(ip route show failed: exit status 3)");
  EXPECT_EQ(body(bundle, "network devices"), "not available: nmcli is not installed");
  EXPECT_EQ(body(bundle, "active connections"), "not available: nmcli is not installed");
  EXPECT_EQ(body(bundle, "services"),
            tools.path("systemctl") +
                " show -p Id,ActiveState,SubState,NRestarts,ExecMainStartTimestamp ztv-agent.service "
                "zentrova-kiosk.service ssh.service NetworkManager.service zentrova-os-update.timer");
  EXPECT_EQ(body(bundle, "disk"), tools.path("df") + " -h / /boot/firmware");
  EXPECT_EQ(body(bundle, "state directory (names only)"), tools.path("ls") + " -la /var/lib/ztv-agent");
  std::string load = body(bundle, "uptime and load");
  EXPECT_EQ(std::count(load.begin(), load.end(), ' '), 4) << load;
  EXPECT_EQ(body(bundle, "player"), "state=playing");
  EXPECT_EQ(body(bundle, "listening sockets"),
            "psk=<redacted>\nexport API_TOKEN=<redacted>\nAuthorization: Bearer <redacted>\nLISTEN 0 4096 127.0.0.1:8091");
  EXPECT_EQ(body(bundle, "privileged sections (zentrova-diag)"),
            "helper report -n /usr/local/bin/zentrova-diag\n  psk = <redacted>");
  for (const char* secret : {"MyWifiSecret123", "tok-0123456789", "sessiontoken0123456789", "HelperSeenSecret"}) {
    EXPECT_EQ(bundle.find(secret), std::string::npos) << secret;
  }
}

TEST(Collect, OptionalSectionsAndTheHelperReadiness) {
  FakeTools tools;
  std::string marker = tools.path("sudo-ran");
  tools.add("sudo", "echo ran > " + marker);
  Options o = options();
  o.StateDir.clear();
  o.Extra.clear();
  o.HelperReady = [](const Context&) { return false; };
  std::string bundle = Collect(Context::background(), o);
  auto t = titles(bundle);
  EXPECT_EQ(std::count(t.begin(), t.end(), "state directory (names only)"), 0);
  EXPECT_EQ(t.back(), "privileged sections");
  EXPECT_EQ(body(bundle, "privileged sections"),
            "not available: the zentrova-diag helper is missing (image before 0.2.11) or not usable yet");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "sudo must not run while the helper is not ready";
  EXPECT_EQ(body(bundle, "kernel"), "not available: uname is not installed");

  o.Helper.clear();
  t = titles(Collect(Context::background(), o));
  EXPECT_EQ(t.back(), "throttling");

  o.Helper = "/usr/local/bin/zentrova-diag";
  o.HelperReady = [](const Context&) { return true; };
  EXPECT_EQ(body(Collect(Context::background(), o), "privileged sections (zentrova-diag)"), "");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// Every tool hangs after a first line. Each costs its own limit, the helper its longer one, and
// a bundle comes back with what each tool said before it was stopped.
TEST(Collect, HungToolsCostAtMostTheirLimits) {
  FakeTools tools;
  for (const char* t : {"uname", "ip", "nmcli", "systemctl", "ss", "df", "free", "vcgencmd", "ls"}) {
    tools.add(t, std::string("echo started ") + t + "; exec /bin/sleep 60");
  }
  // The helper needs longer than a tool may take, but less than its own limit.
  tools.add("sudo", "/bin/sleep 0.6; echo helper done");
  Limits limits{.command = 100ms};
  auto began = std::chrono::steady_clock::now();
  std::string bundle = Collect(Context::background(), options(), limits);
  auto took = std::chrono::steady_clock::now() - began;
  // Eleven hung tools at 60 s each, were they not stopped.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(body(bundle, "kernel"), "started uname\n\n(uname -a failed: timed out: signal: terminated)");
  for (const char* title : {"addresses", "routes", "network devices", "active connections", "services",
                            "listening sockets", "disk", "memory", "throttling", "state directory (names only)"}) {
    std::string b = body(bundle, title);
    EXPECT_TRUE(b.starts_with("started ")) << title << ": " << b;
    EXPECT_NE(b.find(" failed: timed out: "), std::string::npos) << title << ": " << b;
  }
  EXPECT_EQ(body(bundle, "privileged sections (zentrova-diag)"), "helper done");
  EXPECT_FALSE(body(bundle, "os-release").empty());
}

// Once the caller's deadline has passed, no tool is started any more, the files are still read
// and a bundle is returned.
TEST(Collect, TheCallersDeadlineEndsEveryLaterCommand) {
  FakeTools tools;
  std::string marker = tools.path("started");
  for (const char* t : {"uname", "ip", "nmcli", "systemctl", "ss", "df", "free", "vcgencmd", "ls", "sudo"}) {
    tools.add(t, "echo x >> " + marker);
  }
  Context ctx = Context::background().withTimeout(0ns);
  std::string bundle = Collect(ctx, options());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(body(bundle, "kernel"), "\n(uname -a failed: timed out: context deadline exceeded)");
  EXPECT_EQ(body(bundle, "privileged sections (zentrova-diag)"),
            "\n(sudo -n /usr/local/bin/zentrova-diag failed: timed out: context deadline exceeded)");
  std::string osRelease = fs::readFile("/etc/os-release").value();
  while (osRelease.ends_with('\n')) osRelease.pop_back();
  EXPECT_EQ(body(bundle, "os-release"), osRelease);
  EXPECT_NE(bundle.find("\n== player ==\nstate=playing\n"), std::string::npos);
}

// The helper's report is asked through the privileged calls: the development stand-in runs nothing
// and logs what it would have run, and the section holds its answer.
TEST(Collect, TheHelpersReportGoesThroughThePrivilegedCalls) {
  FakeTools tools;
  std::string marker = tools.path("sudo-ran");
  tools.add("sudo", "echo ran > " + marker);
  std::vector<std::string> lines;
  Options o = options();
  o.HelperCalls = std::make_shared<Helpers>(true, Logger([&](std::string_view l) { lines.emplace_back(l); }));
  std::string bundle = Collect(Context::background(), o);
  EXPECT_EQ(body(bundle, "privileged sections (zentrova-diag)"), "");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the stand-in ran sudo";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"dev: would run","cmd":"sudo -n /usr/local/bin/zentrova-diag"})"), std::string::npos)
      << lines[0];

  auto answering = std::make_shared<Helpers>(true, Logger([](std::string_view) {}));
  answering->pretend("/usr/local/bin/zentrova-diag", [](const Context&, const HelperCall&) -> Result<std::string> {
    return fail("error: no journal");
  });
  o.HelperCalls = answering;
  EXPECT_EQ(body(Collect(Context::background(), o), "privileged sections (zentrova-diag)"),
            "\n(sudo -n /usr/local/bin/zentrova-diag failed: error: no journal)");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The readiness check waits within the collection's context, so the command's limit bounds it too.
TEST(Collect, TheHelperReadinessIsAskedWithinTheCollectionsContext) {
  FakeTools tools;
  Options o = options();
  std::optional<Context> asked;
  o.HelperReady = [&](const Context& ctx) {
    asked = ctx;
    return false;
  };
  Context collection = Context::background().withTimeout(1h);
  (void)Collect(collection, o);
  collection.cancel();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->done()) << "the readiness check outlives the collection's context";
}

TEST(Collect, ALongOutputKeepsItsNewestLinesAndTheBundleStaysBounded) {
  FakeTools tools;
  // 200,000 bytes of numbered lines from each tool: every section is capped, and the bundle with
  // its many sections exceeds the bundle cap.
  for (const char* t : {"uname", "ip", "nmcli", "systemctl", "ss", "df", "free", "vcgencmd", "ls"}) {
    tools.add(t, "i=0; while [ $i -lt 20000 ]; do echo \"line $i ...\"; i=$((i+1)); done");
  }
  std::string bundle = Collect(Context::background(), options());
  std::string kernel = body(bundle, "kernel");
  EXPECT_TRUE(kernel.starts_with("\xE2\x80\xA6 (truncated)\n")) << kernel.substr(0, 40);
  EXPECT_TRUE(kernel.ends_with("line 19999 ...")) << kernel.substr(kernel.size() - 40);
  EXPECT_EQ(kernel.size(), std::string("\xE2\x80\xA6 (truncated)\n").size() + kSectionLimit);
  EXPECT_EQ(bundle.size(), kBundleLimit + std::string("\n\xE2\x80\xA6 (bundle truncated)\n").size());
  EXPECT_TRUE(bundle.starts_with("Zentrova diagnostics\n"));
  EXPECT_TRUE(bundle.ends_with("\n\xE2\x80\xA6 (bundle truncated)\n"));
}

}  // namespace
}  // namespace ztv::diag
