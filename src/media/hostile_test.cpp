// The cache against a hostile media origin: one that redirects to the agent's own services,
// encodes regardless, splices versions, sends bodies without an end, trickles, serves markup, and
// a cache directory where a directory sits in place of an entry.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "media/cache.hpp"
#include "media/testing/cache_fixture.hpp"
#include "media/urls.hpp"
#include "testing/bytes.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_servers.hpp"
#include "testing/log_capture.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::media {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::HttpReply;

// What the shell's "gzip" makes of data (a shell pipeline, so that a bomb never sits in memory).
std::string gzipOf(const std::string& shell) {
  auto ran = testing::run({"/bin/sh", "-c", shell + " | gzip -c -n"}, 60s);
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  return ran.out;
}

// An origin whose every answer the test writes: a handler of the request and its number.
struct Hostile {
  using Answer = std::function<HttpReply(const HttpExchange&, int n)>;
  explicit Hostile(Answer a)
      : answer(std::move(a)), server([this](const HttpExchange& ex) { return answer(ex, count++); }) {}
  std::string url(const std::string& path) const { return server.url() + path; }
  Answer answer;
  std::atomic<int> count{0};
  testing::HttpServer server;
};

HttpReply media(std::string body, std::string etag = "\"v1\"") {
  HttpReply r;
  r.contentType = "image/png";
  r.body = std::move(body);
  if (!etag.empty()) r.headers = {{"ETag", etag}};
  return r;
}

// A slideshow of the given URLs (images).
state::Payload slides(const std::vector<std::string>& urls) {
  std::string items;
  for (const auto& u : urls) items += std::string(items.empty() ? "" : ",") + R"({"type":"image","url":")" + u + R"("})";
  state::Payload p;
  p.Default = state::Content{"s", "s", "slideshow", json::Raw{R"({"items":[)" + items + "]}"}};
  return p;
}

class HostileTest : public CacheFixture {
 protected:
  HostileTest() : CacheFixture("media-hostile", "127.0.0.1:1", 20ms, 100ms) {}
  void start(const std::vector<std::string>& urls) {
    CacheFixture::start();
    cache->Want(slides(urls));
  }
};

// Through an HTTP proxy the connected address is the proxy's: a redirect to the agent's own
// server is caught by the address in the hop's URL, which the proxy would otherwise fetch.
TEST_F(HostileTest, ARedirectThroughAProxyNeverReachesTheAgentsOwnServer) {
  testing::HttpServer self([](const HttpExchange&) { return media("the agent's own page"); });
  std::string selfPort = self.url().substr(self.url().rfind(':') + 1);
  options.selfAddr = "127.0.0.1:" + selfPort;
  std::atomic<int> reachedSelf{0};
  // The proxy resolves the names itself: the agent never sees the origin's address.
  Hostile proxy([&](const HttpExchange& ex, int) {
    if (ex.target.find(":" + selfPort + "/") != std::string::npos) {
      ++reachedSelf;
      return media("the agent's own page, through the proxy");
    }
    HttpReply r = media("fine picture");
    if (ex.target.find("/go") != std::string::npos) {
      r.status = 302;
      r.headers = {{"Location", "http://127.0.0.1:" + selfPort + "/api/view"}};
    }
    return r;
  });
  ASSERT_EQ(::setenv("http_proxy", proxy.server.url().c_str(), 1), 0);
  start({"http://media.example/plain.png", "http://media.example/go"});
  ASSERT_TRUE(testing::eventually([&] { return ready("http://media.example/plain.png"); })) << cache->Report();
  ASSERT_TRUE(testing::eventually([&] {
    return cache->Report().find("one of the agent's own services") != std::string::npos;
  })) << cache->Report();
  EXPECT_FALSE(ready("http://media.example/go"));
  EXPECT_EQ(reachedSelf.load(), 0);
  // The worker reads the environment: it ends before the variable goes.
  stop.cancel();
  worker.join();
  ::unsetenv("http_proxy");
}

// The agent's own server and DevTools endpoint in other spellings and behind redirects: never
// fetched, whatever the URL's text; an ordinary loopback origin stays allowed.
TEST_F(HostileTest, NeverFetchesTheAgentsOwnServicesOnAnyHop) {
  testing::HttpServer self([](const HttpExchange&) { return media("the agent's own page"); });
  testing::HttpServer devtools([](const HttpExchange&) { return media("[{\"webSocketDebuggerUrl\":\"x\"}]"); });
  auto portOf = [](const std::string& base) { return base.substr(base.rfind(':') + 1); };
  std::string selfPort = portOf(self.url()), cdpPort = portOf(devtools.url());
  options.selfAddr = "127.0.0.1:" + selfPort;
  options.devtoolsURL = "http://127.0.0.1:" + cdpPort;
  // "/go/N" redirects to the Nth of these.
  std::vector<std::string> redirects = {self.url() + "/api/view", "http://localhost:" + cdpPort + "/json/list",
                                        "http://2130706433:" + selfPort + "/api/view",
                                        "http://[::ffff:127.0.0.1]:" + cdpPort + "/json/list"};
  Hostile origin([&](const HttpExchange& ex, int) {
    HttpReply r = media("fine picture");
    if (ex.target.starts_with("/go/")) {
      r.status = 302;
      r.headers = {{"Location", redirects.at(std::stoul(ex.target.substr(4)))}};
    }
    return r;
  });
  struct Case {
    std::string url;
    bool fetched;
  } cases[] = {
      {origin.url("/plain.png"), true},
      {origin.url("/go/0"), false},
      {origin.url("/go/1"), false},
      {origin.url("/go/2"), false},
      {origin.url("/go/3"), false},
      {"http://2130706433:" + selfPort + "/api/view", false},
      {"http://[::ffff:127.0.0.1]:" + selfPort + "/api/view", false},
      {"http://0x7f.1:" + cdpPort + "/json/version", false},
  };
  std::vector<std::string> urls;
  for (const auto& c : cases) urls.push_back(c.url);
  start(urls);
  ASSERT_TRUE(testing::eventually([&] { return ready(cases[0].url); }));
  ASSERT_TRUE(testing::eventually([&] {
    std::string report = cache->Report();
    std::size_t failing = 0;
    for (auto at = report.find("next try in"); at != std::string::npos; at = report.find("next try in", at + 1)) ++failing;
    return failing == std::size(cases) - 1;
  })) << cache->Report();
  for (const auto& c : cases) EXPECT_EQ(ready(c.url), c.fetched) << c.url;
  EXPECT_TRUE(self.requests().empty());
  EXPECT_TRUE(devtools.requests().empty());
  EXPECT_NE(cache->Report().find("one of the agent's own services"), std::string::npos) << cache->Report();
}

TEST_F(HostileTest, RecordsAndEntriesAreOnlyTheAgentsToRead) {
  Hostile origin([](const HttpExchange&, int) { return media(testing::patternBytes(1000, 'a', 29)); });
  std::string url = origin.url("/a.png?sig=secret");
  start({url});
  ASSERT_TRUE(testing::eventually([&] { return ready(url); }));
  for (const auto& path : {dataPath(options.dir, EntryName(url)), metaPath(options.dir, EntryName(url))}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

// An origin that encodes whatever it is asked: the cache asks for identity, keeps the decoded
// bytes, never resumes a decoded part with a Range, and stops a bomb at the cap.
TEST_F(HostileTest, EncodedAnswersAreStoredDecodedAndBounded) {
  std::string plain = testing::patternBytes(200000, 'g', 29);
  std::string packed = gzipOf("cat " + dir.write("plain", plain));
  ASSERT_FALSE(packed.empty());
  std::string bomb = gzipOf("head -c 67108864 /dev/zero");
  options.maxBytes = 1 << 20;
  Hostile origin([&](const HttpExchange& ex, int n) {
    HttpReply r = media(ex.target == "/bomb.png" ? bomb : packed);
    r.headers.emplace_back("Content-Encoding", "gzip");
    // The first answer of the picture is cut: its part holds decoded bytes.
    if (ex.target == "/gz.png" && n == 0) {
      r.declaredLength = packed.size();
      r.body = packed.substr(0, packed.size() / 2);
    }
    return r;
  });
  std::string url = origin.url("/gz.png"), bombURL = origin.url("/bomb.png");
  start({url, bombURL});
  ASSERT_TRUE(testing::eventually([&] { return ready(url); }));
  EXPECT_TRUE(cached(url) == plain);
  for (const auto& ex : origin.server.requests()) {
    EXPECT_EQ(ex.headers.at("accept-encoding"), "identity");
    if (ex.target == "/gz.png") {
      EXPECT_FALSE(ex.headers.count("range")) << "a decoded part was resumed";
    }
  }
  ASSERT_TRUE(logs.waitFor("larger than the cache's cap"));
  EXPECT_FALSE(ready(bombURL));
  EXPECT_FALSE(std::filesystem::exists(partPath(options.dir, EntryName(bombURL))));
}

// After a cut the file changes and the origin ignores If-Range: the rest of the new version
// must not be spliced onto the old one.
TEST_F(HostileTest, AResumeOfAnotherVersionStartsOver) {
  std::string v1 = testing::patternBytes(90000, 'a', 29), v2 = testing::patternBytes(90000, 'q', 29);
  Hostile origin([&](const HttpExchange& ex, int n) {
    if (n == 0) {
      HttpReply r = media(v1.substr(0, 30000), "\"v1\"");
      r.declaredLength = v1.size();
      return r;
    }
    HttpReply r = media(v2, "\"v2\"");
    if (auto range = ex.headers.find("range"); range != ex.headers.end()) {
      std::size_t from = std::stoul(range->second.substr(6));
      r.status = 206;
      r.body = v2.substr(from);
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-89999/90000");
    }
    return r;
  });
  std::string url = origin.url("/v.png");
  start({url});
  ASSERT_TRUE(testing::eventually([&] { return ready(url); }));
  EXPECT_TRUE(cached(url) == v2);
  EXPECT_TRUE(logs.contains("another version"));
}

// Bodies without a length count against the cap as written, for the file and for the whole
// cache; a file refused for its size waits long before it is downloaded again, and says so.
TEST_F(HostileTest, BodiesWithoutALengthAreCountedAndNotFetchedAgainAndAgain) {
  options.maxBytes = 10000;
  options.refusedWait = 10h;
  Hostile origin([](const HttpExchange& ex, int) {
    HttpReply r = media(testing::patternBytes(8000, ex.target[1], 29));
    r.noLength = true;
    if (ex.target == "/endless.png") r.more = [] { return std::string(4096, 'e'); };
    return r;
  });
  std::string a = origin.url("/a.png"), b = origin.url("/b.png"), endless = origin.url("/endless.png");
  start({a, b, endless});
  ASSERT_TRUE(testing::eventually([&] { return cache->Report().find("next try in 3") != std::string::npos; }));
  ASSERT_TRUE(testing::eventually([&] { return ready(a) || ready(b); }));
  ASSERT_TRUE(logs.waitFor("no room for"));
  EXPECT_FALSE(ready(a) && ready(b)) << "two files of 8000 bytes under a cap of 10000";
  EXPECT_FALSE(ready(endless));
  std::string report = cache->Report();
  auto at = report.find("larger than the cache's cap");
  ASSERT_NE(at, std::string::npos) << report;
  auto wait = std::stol(report.substr(report.find("next try in ", at) + 12));
  EXPECT_GT(wait, 35000) << report;
  ASSERT_TRUE(logs.waitFor("larger than the cache's cap"));  // logged just after the report has it
  EXPECT_EQ(logs.count("larger than the cache's cap"), 1u);
  int endlessTries = 0;
  for (const auto& ex : origin.server.requests()) endlessTries += ex.target == "/endless.png";
  EXPECT_EQ(endlessTries, 1);
}

// A trickling origin listed first does not hold the queue: the others are fetched meanwhile, and
// the slow file goes on from its part afterwards.
TEST_F(HostileTest, ASlowOriginGivesWayToTheOthers) {
  // Longer than a small file takes here, far shorter than the trickle.
  options.slice = 100ms;
  options.fetch.stallBytes = 1;
  std::atomic<bool> fast{false};
  std::string slow = testing::patternBytes(40000, 's', 29);
  Hostile origin([&](const HttpExchange& ex, int) {
    if (ex.target != "/slow.png") return media(testing::patternBytes(3000, 'f', 29));
    std::size_t from = 0;
    HttpReply r = media("");
    if (auto range = ex.headers.find("range"); range != ex.headers.end()) {
      from = std::stoul(range->second.substr(6));
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-39999/40000");
    }
    r.declaredLength = slow.size() - from;
    r.more = [&, at = from]() mutable {
      if (at == slow.size()) return std::string();
      if (!fast) std::this_thread::sleep_for(20ms);
      std::size_t n = fast ? slow.size() - at : 10;
      std::string piece = slow.substr(at, n);
      at += n;
      return piece;
    };
    return r;
  });
  std::string slowURL = origin.url("/slow.png"), quick1 = origin.url("/q1.png"), quick2 = origin.url("/q2.png");
  start({slowURL, quick1, quick2});
  ASSERT_TRUE(testing::eventually([&] { return ready(quick1) && ready(quick2); })) << cache->Report() << logs.text();
  EXPECT_FALSE(ready(slowURL));
  fast = true;
  ASSERT_TRUE(testing::eventually([&] { return ready(slowURL); }));
  EXPECT_TRUE(cached(slowURL) == slow);
  bool resumed = false;
  for (const auto& ex : origin.server.requests()) resumed = resumed || (ex.target == "/slow.png" && ex.headers.count("range"));
  EXPECT_TRUE(resumed);
}

// A directory (or another non-file) named like an entry's file: set aside before the download,
// which then completes instead of failing at its end every time.
TEST_F(HostileTest, ADirectoryInPlaceOfAnEntrysFileIsSetAside) {
  Hostile origin([](const HttpExchange& ex, int) { return media("bytes of " + ex.target); });
  std::vector<std::string> urls;
  std::vector<std::string (*)(const std::string&, const std::string&)> kinds = {dataPath, metaPath, partPath, partMetaPath};
  ASSERT_TRUE(fs::mkdirAll(options.dir, 0750));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    urls.push_back(origin.url("/k" + std::to_string(i) + ".png"));
    std::string path = kinds[i](options.dir, EntryName(urls.back()));
    ASSERT_TRUE(fs::mkdirAll(path + "/inside", 0750));
  }
  start(urls);
  for (const auto& url : urls) {
    EXPECT_TRUE(testing::eventually([&] { return ready(url); })) << url << "\n" << logs.text();
    EXPECT_EQ(cached(url), "bytes of " + url.substr(url.rfind('/')));
  }
  EXPECT_TRUE(logs.contains("set aside"));
}

// Thousands of refused items make one line, and an address that is its own data makes none.
TEST_F(HostileTest, RefusalsAreSummedUpAndDataURLsPassQuietly) {
  std::vector<std::string> urls;
  for (int i = 0; i < 500; ++i) urls.push_back("ftp://files.example/" + std::to_string(i) + ".png");
  urls.push_back("data:image/png;base64,iVBORw0KGgo=");
  start(urls);
  EXPECT_EQ(logs.count("not cached"), 1u) << logs.text();
  EXPECT_TRUE(logs.contains("\"count\":500"));
  EXPECT_FALSE(logs.contains("data:"));
  cache->Want(slides({"data:image/gif;base64,R0lGODlhAQABAAAAACw="}));
  EXPECT_EQ(logs.count("not cached"), 1u) << logs.text();
}

// Only passive media become entries: markup, script and SVG are refused like other refusals.
TEST_F(HostileTest, OnlyPassiveMediaAreCached) {
  struct Case {
    const char* type;
    bool cached;
  } cases[] = {
      {"image/png", true},          {"video/webm", true},           {"audio/ogg", true},
      {"application/octet-stream", true}, {"", true},               {"text/html", false},
      {"text/html; charset=utf-8", false}, {"application/javascript", false}, {"image/svg+xml", false},
      {"application/xhtml+xml", false},
  };
  Hostile origin([&](const HttpExchange& ex, int) {
    HttpReply r = media("<html><script>parent.document.title='x'</script></html>");
    r.contentType = cases[std::stoul(ex.target.substr(1))].type;
    return r;
  });
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < std::size(cases); ++i) urls.push_back(origin.url("/" + std::to_string(i)));
  start(urls);
  ASSERT_TRUE(testing::eventually([&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i].cached && !ready(urls[i])) return false;
    }
    return logs.count("not passive media") >= 5;
  })) << logs.text();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ready(urls[i]), cases[i].cached) << cases[i].type;
  EXPECT_NE(cache->Report().find("not passive media: text/html"), std::string::npos);
}

// An entry of markup left by an older version is dropped at start, never served.
TEST_F(HostileTest, AnEntryOfMarkupFromBeforeIsDroppedAtStart) {
  ASSERT_TRUE(fs::mkdirAll(options.dir, 0750));
  struct Case {
    std::string url, type;
    bool kept;
  } cases[] = {{"https://a.example/p.png", "image/png", true},
               {"https://a.example/page", "text/html", false},
               {"https://a.example/d.svg", "image/svg+xml", false}};
  std::string body = "<html><script>alert(1)</script></html>";
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::writeFile(dataPath(options.dir, EntryName(c.url)), body, 0640));
    ASSERT_TRUE(writeMeta(metaPath(options.dir, EntryName(c.url)), Meta{c.url, static_cast<std::int64_t>(body.size()),
                                                                        sha256Hex(body), "", "", c.type, 1}));
  }
  start({});
  ASSERT_TRUE(logs.waitFor("media cache ready"));
  for (const auto& c : cases) {
    EXPECT_EQ(cache->Open(EntryName(c.url)).has_value(), c.kept) << c.type;
    EXPECT_EQ(std::filesystem::exists(dataPath(options.dir, EntryName(c.url))), c.kept) << c.type;
  }
}

}  // namespace
}  // namespace ztv::media
