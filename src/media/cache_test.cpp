// The cache against a fake origin that cuts, ignores ranges, lies about lengths and revalidates;
// the start-up check against odd files; opening complete entries.
#include "media/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "media/space.hpp"
#include "media/testing/cache_fixture.hpp"
#include "media/urls.hpp"
#include "testing/bytes.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_servers.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::media {
namespace {

using testing::HttpExchange;
using testing::HttpReply;

// An origin serving one file with an entity tag; each answer is chosen by the test's mode.
struct Origin {
  // CutFirst and IgnoreRange both cut the first answer short; they differ in whether a later range
  // request is honoured.
  enum class Mode { Good, CutFirst, IgnoreRange, LongerLength, Hang };
  std::mutex mu;
  std::string body = testing::patternBytes(100000, 'a');
  std::string etag = "\"v1\"";
  Mode mode = Mode::Good;
  int answered = 0;
  bool release = false;
  std::condition_variable cv;

  // Decides in a fixed order: an unchanged tag gives 304 in whatever mode, then a range is served
  // if allowed, and otherwise the whole file, cut or misdeclared as the mode says.
  HttpReply answer(const HttpExchange& ex) {
    std::unique_lock lock(mu);
    int n = answered++;
    HttpReply r;
    r.contentType = "video/webm";
    r.headers = {{"ETag", etag}};
    auto inm = ex.headers.find("if-none-match");
    if (inm != ex.headers.end() && inm->second == etag) {
      r.status = 304;
      r.contentType.clear();
      return r;
    }
    auto range = ex.headers.find("range");
    auto ifRange = ex.headers.find("if-range");
    // A range counts only while If-Range names the current tag. After the file has changed the
    // whole new body is sent, so old and new bytes are not joined.
    bool honour = range != ex.headers.end() && mode != Mode::IgnoreRange && mode != Mode::LongerLength &&
                  (ifRange == ex.headers.end() || ifRange->second == etag);
    if (honour) {
      // Skips "bytes=", and stoul stops at the dash: "bytes=33333-" gives 33333.
      std::size_t from = std::stoul(range->second.substr(6));
      r.status = 206;
      r.body = body.substr(from);
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                  "/" + std::to_string(body.size()));
      return r;
    }
    r.body = body;
    if ((mode == Mode::CutFirst || mode == Mode::IgnoreRange) && n == 0) {
      // Declares 100000 bytes but sends 33333, which the client sees as a connection lost midway.
      r.declaredLength = body.size();
      r.body = body.substr(0, body.size() / 3);
    }
    // Declares 100100 bytes for a body of 100000, on each answer, so a retry does not help.
    if (mode == Mode::LongerLength) r.declaredLength = body.size() + 100;
    if (mode == Mode::Hang) {
      // The callback locks mu itself, so it can only run after answer has returned and released
      // it.
      r.midway = [this] {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
      };
    }
    return r;
  }
  // The flag stays set, so an answer that reaches its wait later passes straight through as well.
  void unblock() {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
};

state::Payload imagePayload(const std::string& url) {
  state::Payload p;
  p.Default = state::Content{"c1", "c", "video", json::Raw{R"({"url":")" + url + R"("})"}};
  return p;
}

class CacheTest : public CacheFixture {
 protected:
  CacheTest() : CacheFixture("media-cache", "127.0.0.1:8091", std::chrono::milliseconds(50), std::chrono::milliseconds(200)) {}
  // Tests that never call serve have no origin, hence the check.
  void letGo() override {
    if (origin) origin->unblock();
  }
  void serve() {
    origin = std::make_unique<Origin>();
    server = std::make_unique<testing::HttpServer>([this](const HttpExchange& ex) { return origin->answer(ex); });
    // The query holds a word that must not reach the log; the first test searches the log for it.
    url = server->url() + "/clip.webm?sig=secret";
  }
  bool ready() { return CacheFixture::ready(url); }
  std::string cachedBytes() { return cached(url); }

  // Declared before the server, so it is destroyed after it: the server's handler uses the origin
  // as long as the server exists.
  std::unique_ptr<Origin> origin;
  std::unique_ptr<testing::HttpServer> server;
  std::string url;
};

// The cut leaves a part of 33333 bytes and a logged failure. The retry must ask for the rest from
// that offset and send the tag in If-Range, so that a file changed meanwhile would not be appended
// to the old part.
TEST_F(CacheTest, ResumesAfterACutWithTheValidator) {
  serve();
  origin->mode = Origin::Mode::CutFirst;
  start();
  cache->Want(imagePayload(url));
  ASSERT_TRUE(testing::eventually([&] { return ready(); }));
  EXPECT_EQ(cachedBytes(), origin->body);
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers["range"], "bytes=" + std::to_string(origin->body.size() / 3) + "-");
  EXPECT_EQ(seen[1].headers["if-range"], "\"v1\"");
  EXPECT_TRUE(logs.contains("media download failed"));
  EXPECT_TRUE(logs.waitFor("media cached"));
  EXPECT_FALSE(logs.contains("secret"));
  EXPECT_FALSE(std::filesystem::exists(partPath(options.dir, EntryName(url))));
}

// The second answer is the whole file although a range was asked for. Appending it to the 33333
// bytes of the part would give 133333 bytes, so equal content shows that the part was started
// over.
TEST_F(CacheTest, AWholeAnswerToARangeRestartsFromZero) {
  serve();
  origin->mode = Origin::Mode::IgnoreRange;
  start();
  cache->Want(imagePayload(url));
  ASSERT_TRUE(testing::eventually([&] { return ready(); }));
  EXPECT_EQ(cachedBytes(), origin->body);
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(CacheTest, ALengthThatLiesIsNeverServed) {
  serve();
  origin->mode = Origin::Mode::LongerLength;
  start();
  cache->Want(imagePayload(url));
  // Waits for three requests, so the checks below cover retries and not just the first attempt.
  ASSERT_TRUE(testing::eventually([&] { return server->requests().size() >= 3; }));
  EXPECT_FALSE(ready());
  EXPECT_FALSE(std::filesystem::exists(dataPath(options.dir, EntryName(url))));
  EXPECT_TRUE(logs.contains("media download failed"));
  EXPECT_TRUE(logs.contains("retry_in"));
}

// Covers both results of a revalidation: the same tag leaves the file alone, and a new tag
// replaces the data and its record together.
TEST_F(CacheTest, RevalidatesAndReplacesOnlyAWholeNewFile) {
  options.revalidateEvery = std::chrono::milliseconds(100);
  serve();
  start();
  cache->Want(imagePayload(url));
  ASSERT_TRUE(testing::eventually([&] { return ready(); }));
  ASSERT_TRUE(testing::eventually([&] {
    auto seen = server->requests();
    return seen.size() >= 2 && seen.back().headers["if-none-match"] == "\"v1\"";
  }));
  EXPECT_EQ(cachedBytes(), origin->body);
  {
    // The server reads the tag and body on its own thread; changing both under the mutex keeps an
    // answer from pairing the new tag with the old body.
    std::lock_guard lock(origin->mu);
    origin->etag = "\"v2\"";
    origin->body = testing::patternBytes(5000, 'k');
  }
  // Open compares the file's size with the record, so this holds only once the new bytes and the
  // new record are both in place.
  ASSERT_TRUE(testing::eventually([&] {
    auto file = cache->Open(EntryName(url));
    return file && file->meta.ETag == "\"v2\"" && file->meta.Size == 5000;
  }));
  EXPECT_EQ(cachedBytes(), testing::patternBytes(5000, 'k'));
}

// The file of 100000 bytes is judged by its declared length against a cap of 1000, so no part is
// left. Several tries are awaited, yet the refusal may be logged once only; the report still shows
// it.
TEST_F(CacheTest, AFileLargerThanTheCapIsRefusedOnceFromItsLength) {
  options.maxBytes = 1000;
  serve();
  start();
  cache->Want(imagePayload(url));
  ASSERT_TRUE(testing::eventually([&] { return server->requests().size() >= 3; }));
  EXPECT_FALSE(ready());
  EXPECT_EQ(logs.count("larger than the cache's cap"), 1u);
  EXPECT_FALSE(std::filesystem::exists(partPath(options.dir, EntryName(url))));
  EXPECT_NE(cache->Report().find("larger than the cache's cap"), std::string::npos);
}

// The origin stops midway and keeps the connection open, so no network error ends the download;
// only the stall limit of one second can.
TEST_F(CacheTest, AStalledBodyFailsAfterTheStallTime) {
  options.fetch.stallTime = std::chrono::seconds(1);
  options.fetch.stallBytes = 1024;
  serve();
  origin->mode = Origin::Mode::Hang;
  start();
  cache->Want(imagePayload(url));
  ASSERT_TRUE(logs.waitFor("media download failed", std::chrono::seconds(30)));
  EXPECT_FALSE(ready());
  // The part is kept for a resume with the validator.
  EXPECT_TRUE(std::filesystem::exists(partMetaPath(options.dir, EntryName(url))));
}

TEST_F(CacheTest, AFileThatWouldEatTheReserveIsRefused) {
  // The directory is made first so that the free space is measured on the file system that will
  // hold the cache.
  ASSERT_TRUE(fs::mkdirAll(options.dir, 0750));
  // A reserve above the free space (a fixed one: other writers on this disk move the free space).
  options.reserveBytes = freeSpace(options.dir) + (std::uint64_t{1} << 30);
  serve();
  start();
  cache->Want(imagePayload(url));
  ASSERT_TRUE(testing::eventually([&] { return server->requests().size() >= 2; }));
  EXPECT_FALSE(ready());
  EXPECT_EQ(logs.count("no room for"), 1u);
  EXPECT_FALSE(std::filesystem::exists(partPath(options.dir, EntryName(url))));
}

// The part must exist before the URL is dropped, or the test would not reach a running download.
// The cancellation is logged after the part is deleted, so waiting for that line is enough before
// looking for the file.
TEST_F(CacheTest, ADroppedURLCancelsItsDownloadAndItsPart) {
  serve();
  origin->mode = Origin::Mode::Hang;
  start();
  cache->Want(imagePayload(url));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(partPath(options.dir, EntryName(url))); }));
  cache->Want(state::Payload{});
  ASSERT_TRUE(logs.waitFor("media download cancelled"));
  EXPECT_FALSE(std::filesystem::exists(partPath(options.dir, EntryName(url))));
  EXPECT_FALSE(ready());
}

TEST_F(CacheTest, RefusesTheLocalServerAndOtherSchemes) {
  start();
  state::Payload p = imagePayload("http://127.0.0.1:8091/media/x");
  p.Schedules.push_back(state::Schedule{});
  p.Schedules.back().Content = state::Content{"c2", "c", "image", json::Raw{R"({"url":"file:///etc/passwd"})"}};
  cache->Want(p);
  // Want logs refusals on the calling thread, so there is nothing to wait for and no worker result
  // involved. The two refused URLs are the local server's own address and a file URL.
  EXPECT_EQ(logs.count("media url not cached"), 2u);
  cache->Want(p);
  EXPECT_EQ(logs.count("media url not cached"), 2u);  // said once per URL
}

// Files a power cut or an intruder may leave in the cache directory, and what start-up keeps.
TEST_F(CacheTest, StartUpDropsOddFilesAndKeepsGoodEntries) {
  ASSERT_TRUE(fs::mkdirAll(options.dir, 0750));
  // Writes a data file with its record; size and digest are passed separately so that either can
  // contradict the bytes.
  auto entry = [&](const std::string& u, const std::string& bytes, std::int64_t size, const std::string& digest) {
    std::string name = EntryName(u);
    EXPECT_TRUE(fs::writeFile(dataPath(options.dir, name), bytes, 0640));
    EXPECT_TRUE(writeMeta(metaPath(options.dir, name), Meta{u, size, digest, "\"e\"", "", "image/png", 1}));
    return name;
  };
  std::string good = entry("https://a/good", "good bytes", 10, sha256Hex("good bytes"));
  // The record says 99 bytes and the file has 5. The next entry has the right size, so only its
  // digest can give it away.
  std::string shortFile = entry("https://a/short", "short", 99, sha256Hex("short"));
  std::string badDigest = entry("https://a/bad", "bad bytes", 9, sha256Hex("other bytes"));
  // The rename leaves a record without data under one name and data without a record under
  // another.
  std::string otherURL = entry("https://a/x", "x", 1, sha256Hex("x"));
  ::rename(dataPath(options.dir, otherURL).c_str(), dataPath(options.dir, EntryName("https://a/y")).c_str());
  std::string lonePart = EntryName("https://a/part");
  ASSERT_TRUE(fs::writeFile(partPath(options.dir, lonePart), "half", 0640));
  std::string noMeta = EntryName("https://a/nometa");
  ASSERT_TRUE(fs::writeFile(dataPath(options.dir, noMeta), "data", 0640));
  ASSERT_TRUE(fs::writeFile(fs::join(options.dir, "junk.txt"), "?", 0640));
  ASSERT_TRUE(fs::writeFile(fs::join(options.dir, good + ".meta.tmp"), "{", 0640));
  std::string outside = dir.write("outside", "keep me");
  std::string link = EntryName("https://a/link");
  // The record matches the link's target in size (7 bytes) and digest, so only the fact that it is
  // a link can rule it out. The target outside must survive the removal.
  ASSERT_EQ(::symlink(outside.c_str(), dataPath(options.dir, link).c_str()), 0);
  ASSERT_TRUE(writeMeta(metaPath(options.dir, link), Meta{"https://a/link", 7, sha256Hex("keep me"), "", "", "", 1}));

  start();
  ASSERT_TRUE(logs.waitFor("media cache ready"));
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(options.dir)) left.insert(e.path().filename());
  // Just the good entry and its record remain; the stray file and the unfinished record next to
  // the good entry are gone too.
  EXPECT_EQ(left, (std::set<std::string>{good, good + ".meta"}));
  EXPECT_EQ(*fs::readFile(outside), "keep me");
  EXPECT_TRUE(cache->Open(good));
  EXPECT_EQ(cache->LocalName("https://a/good"), good);
  EXPECT_TRUE(logs.contains("digest differs"));
}

TEST_F(CacheTest, ACacheDirectoryReplacedByALinkIsRecreatedWithoutTouchingTheTarget) {
  std::string elsewhere = dir.file("elsewhere");
  ASSERT_TRUE(fs::mkdirAll(elsewhere, 0750));
  std::string precious = fs::join(elsewhere, EntryName("https://a/p"));
  ASSERT_TRUE(fs::writeFile(precious, "precious", 0640));
  // The cache's own path is a link to a directory holding a file with a valid entry name.
  // Following the link would let the start-up check delete that file.
  ASSERT_EQ(::symlink(elsewhere.c_str(), options.dir.c_str()), 0);
  start();
  ASSERT_TRUE(logs.waitFor("media cache ready"));
  struct stat st{};
  // lstat looks at the path itself; stat would follow a link and report a directory even if
  // nothing had been replaced.
  ASSERT_EQ(::lstat(options.dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(*fs::readFile(precious), "precious");
  EXPECT_TRUE(logs.contains("not a directory; replacing it"));
}

TEST_F(CacheTest, ClearEmptiesTheCache) {
  serve();
  start();
  cache->Want(imagePayload(url));
  ASSERT_TRUE(testing::eventually([&] { return ready(); }));
  // Clear empties the memory and the directory before it returns, so both checks can follow at
  // once. The directory itself stays.
  cache->Clear();
  EXPECT_FALSE(ready());
  EXPECT_TRUE(std::filesystem::is_empty(options.dir));
}

}  // namespace
}  // namespace ztv::media
