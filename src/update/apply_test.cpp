// Check and Apply against signed executables made with a fresh Ed25519 key: what is installed,
// what is refused, and that a refusal leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/json_write.hpp"
#include "base/sha256.hpp"
#include "cloud/client.hpp"
#include "testing/fake_servers.hpp"
#include "testing/temp_dir.hpp"
#include "update/signing_key_test.hpp"
#include "update/update.hpp"

namespace ztv::update {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::HttpReply;
using testing::HttpServer;
using testing::TempDir;

// Serves fixed bodies by URL, in small pieces as a network delivers them, and records what was asked.
class FakeDownloader : public Downloader {
 public:
  Done DownloadTo(const Context&, const std::string& url, std::size_t limit, const ByteSink& sink) override {
    std::string body;
    {
      std::lock_guard lk(mu);
      asked.push_back({url, limit});
      auto it = bodies.find(url);
      if (it == bodies.end()) return fail("download: HTTP 404");
      body = it->second.substr(0, limit);
    }
    for (size_t i = 0; i < body.size(); i += 7) {
      if (auto st = sink(std::string_view(body).substr(i, 7)); !st) return st;
    }
    return {};
  }
  // The same bodies as answers to the file download's requests: 200 with the body (Range is not
  // offered), or 404.
  Result<net::HttpResult> Transfer(const Context&, const net::HttpRequest& req) override {
    std::string body;
    long status = 200;
    {
      std::lock_guard lk(mu);
      asked.push_back({req.url, req.limit});
      auto it = bodies.find(req.url);
      if (it == bodies.end()) {
        status = 404;
      } else {
        body = it->second.substr(0, req.limit);
      }
    }
    if (auto st = req.onAnswer(status, {}); !st) return fail(st.error());
    for (size_t i = 0; status == 200 && i < body.size(); i += 7) {
      if (auto st = req.sink(std::string_view(body).substr(i, 7)); !st) return fail(st.error());
    }
    return net::HttpResult{status, {}, {}};
  }
  std::mutex mu;
  std::map<std::string, std::string> bodies;
  std::vector<std::pair<std::string, std::size_t>> asked;
};

class RecordingInstaller : public Installer {
 public:
  Done CommitAgent(const Context&) override {
    ++commits;
    if (!commitWorks) return fail("exit status 1");
    return {};
  }
  Done InstallAgent(const Context&, const std::string& path, const std::string& sha256,
                    const std::string& signature) override {
    installs.push_back({path, sha256});
    signatures.push_back(signature);
    struct stat st{};
    stagedMode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    staged = fs::readFile(path).value_or("<unreadable>");
    if (!works) return fail("exit status 1");
    return {};
  }
  Done RollbackAgent(const Context&) override { return {}; }
  std::vector<std::pair<std::string, std::string>> installs;
  std::vector<std::string> signatures;
  std::string staged;
  mode_t stagedMode = 0;
  bool works = true;
  bool commitWorks = true;
  int commits = 0;
};

const std::string kExecutable = "\x7f" "ELF pretend agent executable 0.2.13";

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stateDir = fs::join(tmp.path(), "state");
    binary = fs::join(tmp.path(), "ztv-agent");
    ASSERT_TRUE(fs::mkdirAll(stateDir, 0750));
    ASSERT_TRUE(fs::writeFile(binary, "old executable", 0755));
    downloader.bodies[url] = kExecutable;
  }
  std::unique_ptr<Updater> make(bool withInstaller, std::string key = {}, std::string current = "0.2.12") {
    auto u = Updater::New(current, stateDir, key.empty() ? signer.publicBase64() : key,
                          Logger([this](std::string_view l) { log += l; }), binary);
    EXPECT_TRUE(u.has_value());
    if (withInstaller) (*u)->SetInstaller(installer);
    return std::move(*u);
  }
  Manifest manifest(std::string version = "0.2.13") const {
    return {version, url, sha256Hex(kExecutable), signer.sign(kExecutable), "notes"};
  }
  // Every file under the temporary directory with its content: the proof that nothing changed.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
      if (e.is_regular_file()) out[e.path().string()] = fs::readFile(e.path().string()).value_or("?");
    }
    return out;
  }

  TempDir tmp;
  std::string stateDir, binary, log;
  const std::string url = "https://updates.example/ztv-agent-0.2.13";
  Key signer;
  FakeDownloader downloader;
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
};

TEST_F(ApplyTest, InstallsThroughTheInstallerFromTheStagingPath) {
  auto u = make(true);
  Manifest m = manifest();
  for (char& c : m.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // either case
  ASSERT_TRUE(u->Apply(Context::background(), downloader, m));
  ASSERT_EQ(installer->installs.size(), 1u);
  EXPECT_EQ(installer->installs[0].first, fs::join(stateDir, "update/ztv-agent.new"));
  EXPECT_EQ(installer->installs[0].second, sha256Hex(kExecutable));  // lower case for the helper
  // The helper checks the signature again itself, with the key of the root-owned configuration.
  EXPECT_EQ(installer->signatures, std::vector<std::string>{m.Signature});
  EXPECT_EQ(installer->staged, kExecutable);
  EXPECT_EQ(installer->stagedMode, 0755u);
  struct stat st{};
  ASSERT_EQ(::stat(fs::join(stateDir, "update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(fs::readFile(u->pendingPath()).value_or("<none>"), "0");
  EXPECT_EQ(fs::readFile(binary).value(), "old executable");
  EXPECT_NE(log.find(R"("msg":"downloading agent update","version":"0.2.13","url":")" + url), std::string::npos);
  EXPECT_NE(log.find(R"("msg":"agent updated; restart pending","from":"0.2.12","to":"0.2.13")"), std::string::npos);
  EXPECT_EQ(downloader.asked.back().second, kExecutableLimit + 1);
}

TEST_F(ApplyTest, TheLogShowsTheDownloadURLWithoutCredentials) {
  const std::string signedURL = "https://user:pw-secret@updates.example/agent?X-Signature=sig-secret#frag";
  downloader.bodies[signedURL] = kExecutable;
  Manifest m = manifest();
  m.URL = signedURL;
  ASSERT_TRUE(make(true)->Apply(Context::background(), downloader, m));
  EXPECT_EQ(downloader.asked.back().first, signedURL);  // fetched as given
  EXPECT_NE(log.find(R"("url":"https://updates.example/agent")"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(ApplyTest, FailedInstallDeletesTheStagedFile) {
  installer->works = false;
  auto u = make(true);
  auto st = u->Apply(Context::background(), downloader, manifest());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "install: exit status 1");
  EXPECT_FALSE(std::filesystem::exists(u->stagePath()));
  EXPECT_FALSE(std::filesystem::exists(u->pendingPath()));
}

// Each of these is refused with its reason, and not one file is written or changed.
TEST_F(ApplyTest, RefusedUpdatesLeaveNothingBehind) {
  Key stranger;
  struct Case {
    const char* name;
    std::function<void(Manifest&, FakeDownloader&)> spoil;
    const char* want;
    bool early = false;  // refused before any download
  };
  const std::string digestText = sha256Hex(kExecutable);
  const Case cases[] = {
      {"tampered byte", [&](Manifest&, FakeDownloader& d) { d.bodies[url][7] ^= 1; }, "sha256 mismatch"},
      {"tampered byte with its digest",
       [&](Manifest& m, FakeDownloader& d) {
         d.bodies[url][7] ^= 1;
         m.SHA256 = sha256Hex(d.bodies[url]);
       },
       "signature verification failed"},
      {"wrong key", [&](Manifest& m, FakeDownloader&) { m.Signature = stranger.sign(kExecutable); },
       "signature verification failed"},
      {"signature over the digest text", [&](Manifest& m, FakeDownloader&) { m.Signature = signer.sign(digestText); },
       "signature verification failed"},
      {"signature over the manifest",
       [&](Manifest& m, FakeDownloader&) {
         json::Writer w;
         encode(w, m);
         m.Signature = signer.sign(w.out());
       },
       "signature verification failed"},
      {"truncated download", [&](Manifest&, FakeDownloader& d) { d.bodies[url].pop_back(); }, "sha256 mismatch"},
      {"download error", [&](Manifest&, FakeDownloader& d) { d.bodies.clear(); }, "download: HTTP 404"},
      // Malformed manifests get the answer the checks would give, and nothing is downloaded.
      {"digest of 63 digits", [&](Manifest& m, FakeDownloader&) { m.SHA256.pop_back(); }, "sha256 mismatch", true},
      {"digest not hex", [&](Manifest& m, FakeDownloader&) { m.SHA256[0] = 'g'; }, "sha256 mismatch", true},
      {"signature of 63 bytes", [&](Manifest& m, FakeDownloader&) { m.Signature = base64Encode(std::string(63, 's')); },
       "signature verification failed", true},
      {"signature not base64", [&](Manifest& m, FakeDownloader&) { m.Signature = "not base64!"; },
       "signature verification failed", true},
      {"signature empty", [&](Manifest& m, FakeDownloader&) { m.Signature.clear(); }, "signature verification failed",
       true},
  };
  for (bool withInstaller : {true, false}) {
    for (const auto& c : cases) {
      FakeDownloader d;
      d.bodies = downloader.bodies;
      Manifest m = manifest();
      c.spoil(m, d);
      auto before = files();
      auto u = make(withInstaller);
      auto st = u->Apply(Context::background(), d, m);
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
      EXPECT_EQ(d.asked.empty(), c.early) << c.name;
      EXPECT_EQ(files(), before) << c.name;
      EXPECT_TRUE(installer->installs.empty()) << c.name;
      EXPECT_EQ(std::filesystem::exists(fs::join(stateDir, "update")), false) << c.name;
    }
  }
  auto noKey = Updater::New("0.2.12", stateDir, "", Logger([](std::string_view) {}), binary);
  auto st = (*noKey)->Apply(Context::background(), downloader, manifest());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no update public key configured");
  EXPECT_TRUE(downloader.asked.empty());
}

// Development mode: the executable's own path is replaced by renames, the previous one kept as
// ".prev" until a session of the new one confirms it, or restored on its fourth start.
TEST_F(ApplyTest, DevelopmentModeReplacesTheExecutableAndRollsBackOnTheFourthStart) {
  auto running = make(false);
  ASSERT_TRUE(running->Apply(Context::background(), downloader, manifest()));
  EXPECT_EQ(fs::readFile(binary).value(), kExecutable);
  EXPECT_EQ(fs::readFile(binary + ".prev").value(), "old executable");
  EXPECT_FALSE(std::filesystem::exists(binary + ".new"));
  struct stat st{};
  ASSERT_EQ(::stat(binary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  struct stat pst{};
  ASSERT_EQ(::stat(running->pendingPath().c_str(), &pst), 0);
  EXPECT_EQ(pst.st_mode & 0777, 0640u);
  // A reconnect of the old process before its restart confirms nothing: the new executable has
  // not run yet, and its rollback copy must stay.
  running->Healthy(Context::background());
  EXPECT_EQ(fs::readFile(running->pendingPath()).value_or("<none>"), "0");
  EXPECT_TRUE(std::filesystem::exists(binary + ".prev"));

  for (const char* count : {"1", "2", "3"}) {
    auto started = make(false, {}, "0.2.13");
    EXPECT_EQ(started->Startup(Context::background()), StartOutcome::Continue);
    EXPECT_EQ(fs::readFile(started->pendingPath()).value_or("<none>"), count);
  }
  auto fourth = make(false, {}, "0.2.13");
  EXPECT_EQ(fourth->Startup(Context::background()), StartOutcome::RolledBack);
  EXPECT_EQ(fs::readFile(binary).value(), "old executable");
  EXPECT_FALSE(std::filesystem::exists(binary + ".prev"));
  EXPECT_FALSE(std::filesystem::exists(fourth->pendingPath()));
}

TEST_F(ApplyTest, DevelopmentModeSessionConfirmsTheNewExecutable) {
  ASSERT_TRUE(make(false)->Apply(Context::background(), downloader, manifest()));
  auto restarted = make(false, {}, "0.2.13");
  EXPECT_EQ(restarted->Startup(Context::background()), StartOutcome::Continue);
  restarted->Healthy(Context::background());
  EXPECT_FALSE(std::filesystem::exists(restarted->pendingPath()));
  EXPECT_FALSE(std::filesystem::exists(binary + ".prev"));
  EXPECT_EQ(fs::readFile(binary).value(), kExecutable);
  EXPECT_NE(log.find(R"("msg":"update confirmed healthy","version":"0.2.13")"), std::string::npos);
}

TEST_F(ApplyTest, CheckInstallsOnlyAnotherVersion) {
  const std::string manifestURL = "https://updates.example/manifest.json";
  auto serve = [&](const std::string& body) { downloader.bodies[manifestURL] = body; };
  auto manifestText = [&](const std::string& version) {
    json::Writer w;
    encode(w, manifest(version));
    return w.take();
  };
  struct Case {
    const char* name;
    std::string current, body;
    bool installed;
    const char* err;  // null: no error
  };
  std::string padded = manifestText("0.2.13");
  padded.resize(kManifestLimit, ' ');
  std::string oversize = padded + " ";
  const Case cases[] = {
      {"same version", "0.2.12", manifestText("0.2.12"), false, nullptr},
      {"no version", "0.2.12", manifestText(""), false, nullptr},
      {"older version is installed", "0.2.12", manifestText("0.1.0"), true, nullptr},
      {"newer version", "0.2.12", manifestText("0.2.13"), true, nullptr},
      {"exactly the limit", "0.2.12", padded, true, nullptr},
      {"one byte over the limit", "0.2.12", oversize, false, "manifest: larger than 65536 bytes"},
      {"not json", "0.2.12", "<html>", false, "manifest: "},
      {"cut json", "0.2.12", manifestText("0.2.13").substr(0, 40), false, "manifest: "},
      {"wrong member type", "0.2.12", R"({"version":2})", false, "manifest: "},
      {"pre-release build", "0.2.12-rc1", manifestText("0.2.13"), false, nullptr},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(stateDir);
    ASSERT_TRUE(fs::mkdirAll(stateDir, 0750));
    ASSERT_TRUE(fs::writeFile(binary, "old executable", 0755));
    installer->installs.clear();
    serve(c.body);
    auto u = make(true, {}, c.current);
    auto got = u->Check(Context::background(), downloader, manifestURL);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().text().starts_with(c.err)) << c.name << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.installed) << c.name;
    }
    EXPECT_EQ(installer->installs.size(), c.installed ? 1u : 0u) << c.name;
    EXPECT_EQ(std::filesystem::exists(u->pendingPath()), c.installed) << c.name;
  }
  EXPECT_NE(log.find(R"("msg":"pre-release build; automatic update skipped","running":"0.2.12-rc1","manifest":"0.2.13")"),
            std::string::npos);

  // No manifest URL or no key: nothing is fetched at all.
  downloader.asked.clear();
  EXPECT_EQ(make(true)->Check(Context::background(), downloader, ""), false);
  auto noKey = Updater::New("0.2.12", stateDir, "", Logger([](std::string_view) {}), binary);
  EXPECT_EQ((*noKey)->Check(Context::background(), downloader, manifestURL), false);
  EXPECT_TRUE(downloader.asked.empty());
}

// Through the real control-plane client and a server that misbehaves: each download fails, the
// updater refuses, and the state directory holds no staged file and no pending mark.
TEST_F(ApplyTest, MisbehavingDownloadsThroughTheClientInstallNothing) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* want;
    std::string url;  // empty: the server's
  };
  const Case cases[] = {
      {"truncated", HttpReply{200, kExecutable.substr(0, 10), "application/octet-stream", kExecutable.size()}, "GET"},
      {"not found", HttpReply{404, "missing"}, "download: HTTP 404"},
      {"slow", HttpReply{.hang = true}, "GET"},
      {"longer than announced", HttpReply{200, kExecutable + "trailing", "application/octet-stream"},
       "sha256 mismatch"},
      // A URL that is not http or https is refused by the download itself, with its error.
      {"file url", HttpReply{}, "GET file:///", "file:///usr/bin/ztv-agent"},
      {"ftp url", HttpReply{}, "GET ftp://", "ftp://127.0.0.1:1/ztv-agent"},
      {"no url", HttpReply{}, "GET ", " "},
  };
  for (bool withInstaller : {true, false}) {
    for (const auto& c : cases) {
      HttpServer srv([&](const HttpExchange&) { return c.reply; });
      cloud::ClientOptions opts;
      opts.downloadTimeout = 300ms;
      cloud::Client client("http://127.0.0.1:1", "0.2.12", Logger([](std::string_view) {}), opts);
      DownloadThrough through(client);
      Manifest m = manifest();
      m.URL = c.url.empty() ? srv.url() + "/ztv-agent" : c.url;
      auto before = files();
      auto st = make(withInstaller)->Apply(Context::background(), through, m);
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().text().starts_with(c.want)) << c.name << ": " << st.error().text();
      EXPECT_EQ(files(), before) << c.name;
      EXPECT_TRUE(installer->installs.empty()) << c.name;
      if (!c.url.empty()) {
        EXPECT_TRUE(srv.requests().empty()) << c.name;
      }
    }
  }
  // And the same client delivers a good executable.
  HttpServer srv([&](const HttpExchange&) { return HttpReply{200, kExecutable, "application/octet-stream"}; });
  cloud::Client client("http://127.0.0.1:1", "0.2.12", Logger([](std::string_view) {}));
  DownloadThrough through(client);
  Manifest m = manifest();
  m.URL = srv.url() + "/ztv-agent";
  ASSERT_TRUE(make(true)->Apply(Context::background(), through, m));
  EXPECT_EQ(installer->staged, kExecutable);
}

// Redirects answered with a body, as most servers send them ("302: Found"), are followed for the
// manifest and for the executable alike.
TEST_F(ApplyTest, RedirectsWithABodyAreFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    std::mutex manifestMutex;
    std::string manifestText;
    HttpServer srv([&](const HttpExchange& ex) {
      auto moved = [&](const std::string& to) {
        return HttpReply{status, std::to_string(status) + ": Found", "text/plain", {}, false, {{"Location", to}}};
      };
      if (ex.target == "/manifest.json") return moved("/releases/manifest.json");
      if (ex.target == "/releases/manifest.json") {
        std::lock_guard lock(manifestMutex);
        return HttpReply{200, manifestText};
      }
      if (ex.target == "/ztv-agent") return moved("/files/ztv-agent");
      if (ex.target == "/files/ztv-agent") return HttpReply{200, kExecutable, "application/octet-stream"};
      return HttpReply{404, "missing"};
    });
    Manifest m = manifest();
    m.URL = srv.url() + "/ztv-agent";
    json::Writer w;
    encode(w, m);
    {
      std::lock_guard lock(manifestMutex);
      manifestText = w.take();
    }
    cloud::Client client("http://127.0.0.1:1", "0.2.12", Logger([](std::string_view) {}));
    DownloadThrough through(client);
    installer->installs.clear();
    auto installed = make(true)->Check(Context::background(), through, srv.url() + "/manifest.json");
    ASSERT_TRUE(installed) << status << ": " << installed.error().text();
    EXPECT_TRUE(*installed) << status;
    ASSERT_EQ(installer->installs.size(), 1u) << status;
    EXPECT_EQ(installer->staged, kExecutable) << status;
    std::remove(fs::join(stateDir, "update-pending").c_str());
  }
}

// The executable goes to its staging file while it downloads, not after: the server sends half of
// it and waits until that half is on disk before it sends the rest.
TEST_F(ApplyTest, TheDownloadIsWrittenToItsFileAsItArrives) {
  std::string big = kExecutable + std::string(1 << 20, 'x');
  for (bool withInstaller : {true, false}) {
    std::string staging = withInstaller ? fs::join(stateDir, "update/ztv-agent.new") : binary + ".new";
    std::atomic<bool> halfOnDisk = false;
    HttpServer srv([&](const HttpExchange&) {
      HttpReply r{200, big, "application/octet-stream"};
      r.midway = [&] {
        for (int i = 0; i < 1000 && !halfOnDisk; ++i) {
          struct stat st{};
          halfOnDisk = ::stat(staging.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= big.size() / 2;
          if (!halfOnDisk) std::this_thread::sleep_for(10ms);
        }
      };
      return r;
    });
    cloud::Client client("http://127.0.0.1:1", "0.2.12", Logger([](std::string_view) {}));
    DownloadThrough through(client);
    Manifest m{"0.2.13", srv.url() + "/ztv-agent", sha256Hex(big), signer.sign(big), ""};
    ASSERT_TRUE(make(withInstaller)->Apply(Context::background(), through, m)) << withInstaller;
    EXPECT_TRUE(halfOnDisk) << withInstaller;
    EXPECT_EQ(fs::readFile(withInstaller ? staging : binary, 2 << 20).value_or(""), big) << withInstaller;
    std::remove(fs::join(stateDir, "update-pending").c_str());
  }
}

// The control plane may install the running version again (to repair a damaged executable).
TEST_F(ApplyTest, TheRunningVersionIsInstalledAgainWhenAsked) {
  for (bool withInstaller : {true, false}) {
    ASSERT_TRUE(make(withInstaller)->Apply(Context::background(), downloader, manifest("0.2.12"))) << withInstaller;
    EXPECT_EQ(fs::readFile(fs::join(stateDir, "update-pending")).value_or("<none>"), "0");
    std::remove(fs::join(stateDir, "update-pending").c_str());
  }
  EXPECT_EQ(installer->installs.size(), 1u);
  EXPECT_EQ(fs::readFile(binary).value(), kExecutable);
}

// An install whose starts could not be counted could never be rolled back: when update-pending
// cannot be written, nothing is installed and nothing is left behind.
TEST_F(ApplyTest, AnInstallThatCannotBeMarkedPendingDoesNotHappen) {
  for (bool withInstaller : {true, false}) {
    ASSERT_TRUE(fs::mkdirAll(fs::join(stateDir, "update-pending"), 0750));  // no file can go there
    auto before = files();
    auto st = make(withInstaller)->Apply(Context::background(), downloader, manifest());
    ASSERT_FALSE(st) << withInstaller;
    EXPECT_TRUE(st.error().text().starts_with("update-pending: ")) << st.error().text();
    EXPECT_TRUE(installer->installs.empty()) << withInstaller;
    EXPECT_EQ(files(), before) << withInstaller;
    EXPECT_EQ(fs::readFile(binary).value(), "old executable");
    EXPECT_FALSE(std::filesystem::exists(binary + ".prev")) << withInstaller;
    EXPECT_TRUE(std::filesystem::is_directory(fs::join(stateDir, "update-pending")));
    EXPECT_EQ(log.find("agent updated; restart pending"), std::string::npos);
    std::filesystem::remove(fs::join(stateDir, "update-pending"));
  }
  // A failed install gives back the count of a running executable that is not confirmed yet.
  ASSERT_TRUE(fs::writeFile(fs::join(stateDir, "update-pending"), "2", 0640));
  installer->works = false;
  ASSERT_FALSE(make(true)->Apply(Context::background(), downloader, manifest()));
  EXPECT_EQ(fs::readFile(fs::join(stateDir, "update-pending")).value_or("<none>"), "2");
}

// Development mode: the executable's path never stops naming a runnable file. The kernel's own
// record of the directory shows it: the name is only ever replaced, never moved away or removed.
TEST_F(ApplyTest, DevelopmentModeNeverLeavesTheExecutablesPathEmpty) {
  struct stat old{};
  ASSERT_EQ(::stat(binary.c_str(), &old), 0);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, tmp.path().c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE), 0);
  ASSERT_TRUE(make(false)->Apply(Context::background(), downloader, manifest()));
  std::vector<std::string> gone, arrived;
  alignas(inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      std::string name = e->len ? e->name : "";
      if (e->mask & (IN_MOVED_FROM | IN_DELETE)) gone.push_back(name);
      if (e->mask & (IN_MOVED_TO | IN_CREATE)) arrived.push_back(name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(std::count(gone.begin(), gone.end(), "ztv-agent"), 0) << ::testing::PrintToString(gone);
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), "ztv-agent"), 1) << ::testing::PrintToString(arrived);
  // ".prev" is the previous executable itself, a second name of the same file.
  struct stat prev{};
  ASSERT_EQ(::stat((binary + ".prev").c_str(), &prev), 0);
  EXPECT_EQ(prev.st_ino, old.st_ino);
  EXPECT_EQ(fs::readFile(binary).value(), kExecutable);
}

// Development mode's commit is the removal of ".prev": when that fails, the mark stays.
TEST_F(ApplyTest, DevelopmentModeKeepsTheMarkWhenThePreviousExecutableCannotGo) {
  ASSERT_TRUE(make(false)->Apply(Context::background(), downloader, manifest()));
  auto restarted = make(false, {}, "0.2.13");
  EXPECT_EQ(restarted->Startup(Context::background()), StartOutcome::Continue);
  std::filesystem::remove(binary + ".prev");
  ASSERT_TRUE(fs::mkdirAll(binary + ".prev/busy", 0750));  // a directory with something in it cannot be unlinked
  restarted->Healthy(Context::background());
  EXPECT_EQ(fs::readFile(restarted->pendingPath()).value_or("<none>"), "1");
  EXPECT_NE(log.find("update commit failed; will retry"), std::string::npos) << log;
  std::filesystem::remove_all(binary + ".prev");
  restarted->Healthy(Context::background());
  EXPECT_FALSE(std::filesystem::exists(restarted->pendingPath()));
}

// A link planted in the staging file's place is never followed: the download goes nowhere and
// the file it names stays as it was.
TEST_F(ApplyTest, AStagingPathThatIsALinkIsRefused) {
  const std::string victim = fs::join(tmp.path(), "victim");
  ASSERT_TRUE(fs::writeFile(victim, "keep me", 0644));
  ASSERT_TRUE(fs::mkdirAll(fs::join(stateDir, "update"), 0750));
  ASSERT_EQ(::symlink(victim.c_str(), fs::join(stateDir, "update/ztv-agent.new").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (binary + ".new").c_str()), 0);
  for (bool withInstaller : {true, false}) {
    auto st = make(withInstaller)->Apply(Context::background(), downloader, manifest());
    ASSERT_FALSE(st) << withInstaller;
    EXPECT_NE(st.error().text().find("ztv-agent.new"), std::string::npos) << st.error().text();
    EXPECT_EQ(fs::readFile(victim).value(), "keep me") << withInstaller;
    EXPECT_TRUE(downloader.asked.empty()) << withInstaller;
  }
  EXPECT_TRUE(installer->installs.empty());
  EXPECT_EQ(fs::readFile(binary).value(), "old executable");
  EXPECT_FALSE(std::filesystem::exists(fs::join(stateDir, "update-pending")));
}

// Downloader that holds the first download until released.
class GateDownloader : public FakeDownloader {
 public:
  Result<net::HttpResult> Transfer(const Context& ctx, const net::HttpRequest& req) override {
    {
      std::unique_lock lk(gateMu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    }
    return FakeDownloader::Transfer(ctx, req);
  }
  std::mutex gateMu;
  std::condition_variable cv;
  bool entered = false, open = false;
};

TEST_F(ApplyTest, OverlappingUpdatesAreRefusedWhileOneRuns) {
  auto u = make(true);
  GateDownloader gate;
  gate.bodies = downloader.bodies;
  auto first = std::async(std::launch::async, [&] { return u->Apply(Context::background(), gate, manifest()); });
  {
    std::unique_lock lk(gate.gateMu);
    gate.cv.wait(lk, [&] { return gate.entered; });
  }
  auto second = u->Apply(Context::background(), downloader, manifest());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another agent update is in progress");
  {
    std::lock_guard lk(gate.gateMu);
    gate.open = true;
  }
  gate.cv.notify_all();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(installer->installs.size(), 1u);
}

}  // namespace
}  // namespace ztv::update
