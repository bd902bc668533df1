// The cache's complete entries served through the local server: the view's local address, ranges
// and conditionals on the entry's own validators.
#include "agent/media_source.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "local/server.hpp"
#include "media/urls.hpp"
#include "testing/bytes.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_servers.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::agent {
namespace {

// The URL is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
state::Payload videoPayload(const std::string& url) {
  state::Payload p;
  p.Default = state::Content{"c1", "c", "video", json::Raw{R"({"url":")" + url + R"("})"}};
  return p;
}

// Runs one entry through the whole path: the origin is downloaded by a real cache, then the
// server's handler is called directly, without a socket, for the view, a range, a conditional
// request and two bad names.
TEST(MediaSource, ServesACompleteEntryWithRangesThroughTheLocalServer) {
  const std::string body = testing::patternBytes(100000, 'a');
  testing::HttpServer origin([&](const testing::HttpExchange&) {
    testing::HttpReply r;
    r.contentType = "video/webm";
    r.headers = {{"ETag", "\"v1\""}};
    r.body = body;
    return r;
  });
  std::string url = origin.url() + "/clip.webm?sig=secret";
  testing::TempDir dir{"media-source"};
  testing::LogCapture logs;
  auto cache = std::make_shared<media::Cache>(
      media::Options{.dir = dir.file("media"), .reserveBytes = 0, .selfAddr = "127.0.0.1:8091"}, logs.logger());
  Context stop = Context::background().withCancel();
  std::thread worker([&] { cache->Run(stop); });
  cache->Want(videoPayload(url));
  // LocalName stays empty until the entry can be served, which makes it the signal that the
  // download is done.
  bool ready = testing::eventually([&] { return !cache->LocalName(url).empty(); });
  stop.cancel();
  // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable would terminate the whole test program.
  worker.join();
  ASSERT_TRUE(ready);

  local::Server srv(logs.logger());
  srv.SetMedia(servedFrom(cache));
  srv.Set([&](local::View& v) {
    v.Mode = "content";
    v.Content = videoPayload(url).Default;
  });
  auto handler = srv.Handler();
  auto view = handler({"GET", "/api/view", {}});
  std::string local = "/media/" + media::EntryName(url);
  EXPECT_NE(local::bodyBytes(view).find(local), std::string::npos) << local::bodyBytes(view);
  // Both ends of a byte range count, so 10-19 is ten bytes, matching body.substr(10, 10) below.
  auto ranged = handler({"GET", local, {{"Range", "bytes=10-19"}}});
  ASSERT_EQ(ranged.status, 206);
  ASSERT_TRUE(ranged.file);
  std::string got(10, '\0');
  // The reply carries an open file and an offset rather than the bytes, so the test reads them
  // itself.
  ASSERT_EQ(::pread(ranged.file->fd.get(), got.data(), 10, static_cast<off_t>(ranged.file->offset)), 10);
  EXPECT_EQ(got, body.substr(10, 10));
  EXPECT_EQ(local::header(ranged, "Content-Type"), "video/webm");
  EXPECT_EQ(local::header(ranged, "ETag"), "\"v1\"");
  EXPECT_EQ(handler({"GET", local, {{"If-None-Match", "\"v1\""}}}).status, 304);
  EXPECT_EQ(handler({"GET", "/media/" + media::EntryName("https://other/"), {}}).status, 404);
  // An encoded slash must not lead out of the media directory; the name is answered like an
  // unknown one.
  EXPECT_EQ(handler({"GET", "/media/..%2fstate.json", {}}).status, 404);
}

}  // namespace
}  // namespace ztv::agent
