// The executable's download through the real control-plane client against an origin on
// 127.0.0.1 that cuts it, changes the file between tries or ignores Range: it is resumed, never
// spliced from two versions, and whatever arrives is verified whole before it is installed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "cloud/client.hpp"
#include "net/download.hpp"
#include "testing/bytes.hpp"
#include "testing/fake_servers.hpp"
#include "testing/temp_dir.hpp"
#include "update/signing_key_test.hpp"
#include "update/stage.hpp"
#include "update/update.hpp"

namespace ztv::update {
namespace {

using testing::HttpExchange;
using testing::HttpReply;

// The literal is split after \x7f because a hex escape takes every hex digit that follows, and the
// E of ELF is one.
const std::string kV1 = "\x7f" "ELF new agent " + testing::patternBytes(300000, 'a');
const std::string kV2 = "\x7f" "ELF newer agent " + testing::patternBytes(300000, 'q');

// The whole file named etag, cut after upTo bytes.
HttpReply cutWhole(const std::string& body, const std::string& etag, std::size_t upTo) {
  // Only the first upTo bytes are sent while the declared length stays that of the whole body, so
  // the client can tell the answer was cut.
  HttpReply r{200, body.substr(0, upTo), "application/octet-stream"};
  r.declaredLength = body.size();
  r.headers = {{"ETag", etag}};
  return r;
}

// The rest of the file from the Range asked for, cut at upTo (absolute) when given.
HttpReply rest(const HttpExchange& ex, const std::string& body, const std::string& etag,
               std::size_t upTo = std::string::npos) {
  // Skips the six characters of "bytes=" and stoul stops at the dash: "bytes=1000-" gives 1000. A
  // request without a Range makes at() throw, so this is only for tries that must resume.
  std::size_t from = std::stoul(ex.headers.at("range").substr(6));
  // substr takes a count, not an end, hence upTo - from: from 1000 with upTo 2000 sends 1000
  // bytes. upTo must not lie below from, or the subtraction wraps.
  HttpReply r{206, body.substr(from, upTo == std::string::npos ? upTo : upTo - from), "application/octet-stream"};
  // Counts everything up to the end of the file even when upTo shortens the body, so a shortened
  // answer still reads as a cut.
  r.declaredLength = body.size() - from;
  r.headers = {{"ETag", etag},
               {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                     std::to_string(body.size())}};
  return r;
}

// Stands in for the privileged install: it answers success at each call and keeps the bytes it was
// handed, so a test can compare what reached the install step.
class Installer final : public update::Installer {
 public:
  Done CommitAgent(const Context&) override { return {}; }
  Done InstallAgent(const Context&, const std::string& path, const std::string&, const std::string&) override {
    // The limit of 1 MiB leaves room for the roughly 300 kB test files. The fallback text equals
    // neither of them, so an unreadable file fails the comparison.
    staged = fs::readFile(path, 1 << 20).value_or("<unreadable>");
    return {};
  }
  Done RollbackAgent(const Context&) override { return {}; }
  std::string staged;
};

struct Case {
  const char* name;
  const std::string* wanted;  // what the manifest names
  // n counts the requests to one origin from 0.
  std::function<HttpReply(int n, const HttpExchange&)> origin;
  std::vector<std::string> ranges;  // the Range of each request ("" for none)
};

TEST(UpdateResume, ACutDownloadIsResumedAndVerifiedWhole) {
  const std::size_t third = kV1.size() / 3;
  // A Range names the first byte still missing, which is also the size of the part already on
  // disk.
  const std::string at1 = "bytes=" + std::to_string(third) + "-", at2 = "bytes=" + std::to_string(2 * third) + "-";
  const Case cases[] = {
      {"cut twice", &kV1,
       [&](int n, const HttpExchange& ex) {
         if (n == 0) return cutWhole(kV1, "\"v1\"", third);
         return n == 1 ? rest(ex, kV1, "\"v1\"", 2 * third) : rest(ex, kV1, "\"v1\"");
       },
       {"", at1, at2}},
      {"changed between cuts, If-Range obeyed: started over", &kV2,
       [&](int n, const HttpExchange& ex) {
         if (n == 0) return cutWhole(kV1, "\"v1\"", third);
         // The restarted part is cut at two thirds, not one: download() retries at once only when
         // the part has grown beyond its size before the try, and that was already one third.
         if (ex.headers.at("if-range") == "\"v1\"") return cutWhole(kV2, "\"v2\"", 2 * third);
         return rest(ex, kV2, "\"v2\"");
       },
       {"", at1, at2}},
      {"changed between cuts, If-Range ignored: never spliced", &kV2,
       [&](int n, const HttpExchange& ex) {
         if (n == 0) return cutWhole(kV1, "\"v1\"", third);
         // A 206 of the new version although If-Range named the old one. Its bytes may not follow
         // the part of kV1, so the part is dropped and the third request is expected without a
         // Range.
         if (n == 1) return rest(ex, kV2, "\"v2\"");
         return HttpReply{200, kV2, "application/octet-stream", {}, false, {{"ETag", "\"v2\""}}};
       },
       {"", at1, ""}},
      {"Range ignored", &kV1,
       [&](int n, const HttpExchange&) {
         // The second answer is a 200 that starts at byte 0 although a Range was asked for. It has
         // to replace the part; appended to it, the file would be a third too long and fail its
         // digest.
         return n == 0 ? cutWhole(kV1, "\"v1\"", third)
                       : HttpReply{200, kV1, "application/octet-stream", {}, false, {{"ETag", "\"v1\""}}};
       },
       {"", at1}},
  };
  Key signer;
  // The two ways Apply can go: handing the staged file to the installer, or renaming it over the
  // updater's own binary.
  for (bool withInstaller : {true, false}) {
    for (const auto& c : cases) {
      testing::TempDir tmp("update-resume");
      std::string stateDir = tmp.file("state"), binary = tmp.file("ztv-agent");
      // Without an installer the updater does not create this directory itself, yet markPending()
      // has to write its mark there.
      ASSERT_TRUE(fs::mkdirAll(stateDir, 0750));
      ASSERT_TRUE(fs::writeFile(binary, "old executable", 0755));
      // Fresh for each case, so that every origin begins with its n == 0 answer.
      std::atomic<int> answered = 0;
      testing::HttpServer origin([&](const HttpExchange& ex) { return c.origin(answered++, ex); });
      cloud::Client client("http://127.0.0.1:1", "0.2.12", Logger([](std::string_view) {}));
      DownloadThrough through(client);
      auto installer = std::make_shared<Installer>();
      // The binary is passed explicitly: left empty, it would be resolved through /proc/self/exe,
      // and the run without an installer would replace the running test program.
      auto u = Updater::New("0.2.12", stateDir, signer.publicBase64(), Logger([](std::string_view) {}), binary);
      ASSERT_TRUE(u);
      if (withInstaller) (*u)->SetInstaller(installer);
      // Digest and signature are of the wanted version as a whole, so a file mixed from kV1 and
      // kV2 is refused and Apply fails.
      Manifest m{"0.2.13", origin.url() + "/ztv-agent", sha256Hex(*c.wanted), signer.sign(*c.wanted), ""};
      auto st = (*u)->Apply(Context::background(), through, m);
      ASSERT_TRUE(st) << c.name << ": " << st.error().text();
      EXPECT_EQ(withInstaller ? installer->staged : fs::readFile(binary, 1 << 20).value_or(""), *c.wanted) << c.name;
      std::vector<std::string> ranges;
      // operator[] yields an empty string for a request without a Range, which is how the cases
      // write it.
      for (auto& ex : origin.requests()) ranges.push_back(ex.headers["range"]);
      EXPECT_EQ(ranges, c.ranges) << c.name;
      // The staging file differs between the two ways, and its record lies beside it. The record
      // must be gone once the file is verified.
      std::string staged = withInstaller ? (*u)->stagePath() : binary + ".new";
      EXPECT_FALSE(std::filesystem::exists(partRecordPath(staged))) << c.name;
    }
  }
}

// A try that the origin ends for good keeps its part; the next try of the same manifest goes on
// from there, one of another manifest starts over, and a part already whole is only checked.
TEST(UpdateResume, APartIsKeptForTheNextTryOfTheSameManifest) {
  Key signer;
  const std::size_t third = kV1.size() / 3;
  testing::TempDir tmp("update-resume");
  std::string stateDir = tmp.file("state"), binary = tmp.file("ztv-agent");
  ASSERT_TRUE(fs::mkdirAll(stateDir, 0750));
  ASSERT_TRUE(fs::writeFile(binary, "old executable", 0755));
  std::atomic<int> answered = 0;
  testing::HttpServer origin([&](const HttpExchange& ex) {
    int n = answered++;
    if (n == 0) return cutWhole(kV1, "\"v1\"", third);
    // The first Apply retries at once after the cut, since the part grew, and meets this 503. An
    // error status ends the run even though a part is there to resume.
    if (n == 1) return HttpReply{503, "busy", "text/plain"};
    return rest(ex, kV1, "\"v1\"");
  });
  cloud::Client client("http://127.0.0.1:1", "0.2.12", Logger([](std::string_view) {}));
  DownloadThrough through(client);
  auto installer = std::make_shared<Installer>();
  auto u = Updater::New("0.2.12", stateDir, signer.publicBase64(), Logger([](std::string_view) {}), binary);
  ASSERT_TRUE(u);
  (*u)->SetInstaller(installer);
  Manifest m{"0.2.13", origin.url() + "/ztv-agent", sha256Hex(kV1), signer.sign(kV1), ""};
  auto first = (*u)->Apply(Context::background(), through, m);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "download: HTTP 503");
  // Still one third: the body of the 503 was not added to the part.
  EXPECT_EQ(net::partSize((*u)->stagePath()), third);
  EXPECT_TRUE(std::filesystem::exists(partRecordPath((*u)->stagePath())));
  // The mark is written only after a download has been verified, so a failed one must not start
  // the counting of starts.
  EXPECT_FALSE(std::filesystem::exists((*u)->pendingPath()));

  // The same URL and digest as in the part's record, which is what lets this run continue the
  // part.
  ASSERT_TRUE((*u)->Apply(Context::background(), through, m));
  EXPECT_EQ(installer->staged, kV1);
  auto asked = origin.requests();
  // Two requests from the first Apply and one from the second; asserted because the next line
  // indexes the third.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].headers["range"], "bytes=" + std::to_string(third) + "-");
}


// An origin that cuts every answer after a few bytes, or names another version at every try,
// ends the run after a bounded number of requests instead of holding the update loop for good.
TEST(UpdateResume, AnOriginThatNeverFinishesEndsTheRun) {
  const std::size_t step = 1000;
  const std::function<HttpReply(int, const HttpExchange&)> origins[] = {
      [&](int n, const HttpExchange& ex) {
        // The end is absolute, so each try adds 1000 bytes: n == 1 asks from 1000 and is cut at
        // 2000. Every try makes progress, and only the limit on tries stops the run.
        return n == 0 ? cutWhole(kV1, "\"v1\"", step) : rest(ex, kV1, "\"v1\"", (n + 1) * step);
      },
      [&](int n, const HttpExchange&) {
        // A new tag each time means no part can be continued. The restarted part again ends at
        // 1000 bytes, which does not count as progress.
        std::string tag = "\"v" + std::to_string(n) + "\"";
        return cutWhole(kV1, tag, step);
      },
  };
  Key signer;
  for (const auto& answer : origins) {
    testing::TempDir tmp("update-resume");
    std::string stateDir = tmp.file("state"), binary = tmp.file("ztv-agent");
    ASSERT_TRUE(fs::mkdirAll(stateDir, 0750));
    ASSERT_TRUE(fs::writeFile(binary, "old executable", 0755));
    std::atomic<int> answered = 0;
    testing::HttpServer origin([&](const HttpExchange& ex) { return answer(answered++, ex); });
    cloud::Client client("http://127.0.0.1:1", "0.2.12", Logger([](std::string_view) {}));
    DownloadThrough through(client);
    auto u = Updater::New("0.2.12", stateDir, signer.publicBase64(), Logger([](std::string_view) {}), binary);
    ASSERT_TRUE(u);
    Manifest m{"0.2.13", origin.url() + "/ztv-agent", sha256Hex(kV1), signer.sign(kV1), ""};
    EXPECT_FALSE((*u)->Apply(Context::background(), through, m));
    // The same number as kTriesPerRun in stage.cpp; raising that limit means raising this one.
    EXPECT_LE(origin.requests().size(), 16u);
    // No installer is set, so this is the file an update would have replaced. It is renamed over
    // only after verification, which neither origin lets the run reach.
    EXPECT_EQ(fs::readFile(binary, 1 << 20).value_or(""), "old executable");
  }
}

}  // namespace
}  // namespace ztv::update
