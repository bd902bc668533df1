// One attempt of the file download against an origin on 127.0.0.1 that cuts, resumes, changes
// the file between tries, ignores Range, answers 416 or encodes: what the part holds afterwards.
#include "net/download.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/fs.hpp"
#include "testing/bytes.hpp"
#include "testing/fake_servers.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::net {
namespace {

using testing::HttpExchange;
using testing::HttpReply;

// Both versions have the same length, so no size check can tell them apart; a splice of the two
// shows only when the bytes are compared.
const std::string kV1 = testing::patternBytes(30000, 'a'), kV2 = testing::patternBytes(30000, 'q');

// An empty etag sends no ETag header at all, which is how a case gets an answer without that
// validator.
HttpReply whole(const std::string& body, const std::string& etag) {
  HttpReply r{200, body, "application/octet-stream"};
  if (!etag.empty()) r.headers.emplace_back("ETag", etag);
  return r;
}

// The rest of body from the Range the request asks for, named etag.
HttpReply rest(const HttpExchange& ex, const std::string& body, const std::string& etag) {
  // Skips the six characters of "bytes="; of "bytes=10000-" the conversion then reads 10000 and
  // stops at the dash.
  std::size_t from = std::stoul(ex.headers.at("range").substr(6));
  HttpReply r{206, body.substr(from), "application/octet-stream"};
  // The last position is inclusive: from 10000 in a body of 30000 gives "bytes 10000-29999/30000".
  // Content-Range must stay second in the list, because the case with another offset overwrites it
  // by index.
  r.headers = {{"ETag", etag},
               {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                     std::to_string(body.size())}};
  return r;
}

// The ETag is "v1" whatever the length, so in the case of another length only the length can make
// the attempt drop the part.
HttpReply unsatisfiable(std::size_t length) {
  HttpReply r{416, "", "text/plain"};
  r.headers = {{"ETag", "\"v1\""}, {"Content-Range", "bytes */" + std::to_string(length)}};
  return r;
}

// Rows are filled by position, so a new field in the middle shifts every row. Those that stop
// early expect no resume, no 304 and no Range header.
struct Case {
  const char* name;
  std::string part;      // the part before the attempt
  Validators resume;     // as its record names it
  Validators revalidate;
  std::function<HttpReply(const HttpExchange&)> origin;
  // What the attempt gives and leaves.
  const Error* err;       // null: success
  std::string after;      // the part afterwards ("<none>": no part)
  bool resumed = false;
  bool notModified = false;
  std::string range;      // the Range the request carried ("" for none)
};

TEST(DownloadFile, ResumesOnlyTheSameVersion) {
  const Validators v1{"\"v1\"", ""};
  // 10000 of the 30000 bytes, which makes the expected Range "bytes=10000-".
  const std::string third = kV1.substr(0, kV1.size() / 3);
  const std::string from = "bytes=" + std::to_string(third.size()) + "-";
  // Used only for its address: a row that points here expects some failure, and the loop does not
  // compare which one.
  const Error cut("cut");  // any transport failure
  const Case cases[] = {
      {"a body cut short keeps its part", "", {}, {},
       [&](const HttpExchange&) {
         HttpReply r = whole(third, "\"v1\"");
         // 30000 bytes are declared and 10000 sent, so the transfer itself fails; finish() then
         // closes the file without unlinking it, and the third stays on disk.
         r.declaredLength = kV1.size();
         return r;
       },
       &cut, third},
      {"the part is continued", third, v1, {}, [&](const HttpExchange& ex) { return rest(ex, kV1, "\"v1\""); },
       nullptr, kV1, true, false, from},
      {"the file changed and If-Range was obeyed: a whole answer starts over", third, v1, {},
       [&](const HttpExchange&) { return whole(kV2, "\"v2\""); }, nullptr, kV2, false, false, from},
      {"the file changed and If-Range was ignored: the part goes", third, v1, {},
       [&](const HttpExchange& ex) { return rest(ex, kV2, "\"v2\""); }, &ErrStartOver, "<none>", false, false, from},
      {"Range ignored: the whole file from zero", third, v1, {},
       [&](const HttpExchange&) { return whole(kV1, "\"v1\""); }, nullptr, kV1, false, false, from},
      {"a range at another offset: the part goes", third, v1, {},
       [&](const HttpExchange& ex) {
         HttpReply r = rest(ex, kV1, "\"v1\"");
         // The ETag still matches, but the range starts at 0 while the part holds 10000 bytes;
         // appending it would repeat the beginning of the file.
         r.headers[1].second = "bytes 0-29999/30000";
         return r;
       },
       &ErrStartOver, "<none>", false, false, from},
      {"416 of the part's own length: the part is whole", kV1, v1, {},
       [&](const HttpExchange&) { return unsatisfiable(kV1.size()); }, nullptr, kV1, true, false,
       "bytes=" + std::to_string(kV1.size()) + "-"},
      {"416 of another length: the part goes", third, v1, {}, [&](const HttpExchange&) { return unsatisfiable(100); },
       &ErrStartOver, "<none>", false, false, from},
      {"a part without validators is started over", third, {}, {}, [&](const HttpExchange&) { return whole(kV1, ""); },
       nullptr, kV1},
      {"an encoded range answer is not spliced", third, v1, {},
       [&](const HttpExchange& ex) {
         HttpReply r = rest(ex, kV1, "\"v1\"");
         // The body need not be real gzip: version and offset match, and the header alone makes
         // resume() drop the part before any body byte is read.
         r.headers.emplace_back("Content-Encoding", "gzip");
         return r;
       },
       &ErrStartOver, "<none>", false, false, from},
      {"a current copy is not fetched again", "", {}, v1,
       [&](const HttpExchange&) { return HttpReply{304, "", ""}; }, nullptr, "<none>", false, true},
      {"more than the limit", "", {}, {}, [&](const HttpExchange&) { return whole(kV1 + "x", "\"v1\""); },
       &ErrTooLarge, "<none>"},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so no part is left over from the row before.
    testing::TempDir dir("download");
    std::string path = dir.file("file.part");
    // An empty part means no file at all, so partSize() gives 0 and the request goes out without a
    // Range.
    if (!c.part.empty()) {
      ASSERT_TRUE(fs::writeFile(path, c.part, 0600));
    }
    testing::HttpServer origin(c.origin);
    FileDownload d;
    d.request.url = origin.url() + "/file";
    d.request.timeout = std::chrono::seconds(30);
    d.partPath = path;
    d.resume = c.resume;
    d.revalidate = c.revalidate;
    // Exactly the size of the file: 30000 bytes fit, also as 10000 kept plus 20000 resumed, while
    // the row with one byte more fails and loses its part.
    d.maxBytes = kV1.size();
    std::optional<Start> started;
    // Stays unset when the answer is turned down or has nothing to store, as with a 304 or a 416;
    // the offset check below therefore tests it first.
    d.onStart = [&](const Start& s) {
      started = s;
      return Done{};
    };
    auto got = downloadFile(Context::background(), d);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      if (c.err != &cut) {
        EXPECT_TRUE(is(got.error(), *c.err)) << c.name << ": " << got.error().text();
      }
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->resumed, c.resumed) << c.name;
      EXPECT_EQ(got->notModified, c.notModified) << c.name;
      if (!c.notModified) {
        EXPECT_EQ(got->size, c.after.size()) << c.name;
      }
    }
    // Checked after failures too, since whether the part was kept or dropped is half of what a row
    // states.
    EXPECT_EQ(fs::readFile(path, 1 << 20).value_or("<none>"), c.after) << c.name;
    auto asked = origin.requests();
    // One request even when the part was dropped: starting over is left to the caller's next
    // attempt.
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0].headers["range"], c.range) << c.name;
    // A Range must go out with its If-Range, or an origin whose file has changed would send the
    // rest of the new version.
    if (!c.range.empty()) {
      EXPECT_EQ(asked[0].headers["if-range"], "\"v1\"") << c.name;
    }
    EXPECT_EQ(asked[0].headers["accept-encoding"], "identity") << c.name;
    // A 200 reports offset 0 even where a part existed, because that part is dropped before the
    // hook is called.
    if (started && started->status == 200) {
      EXPECT_EQ(started->offset, 0u) << c.name;
    }
  }
}

// A 200 tells the caller the new version before its first byte, so the caller's record of the
// part never names the old one; a cut answer without validators cannot be resumed.
TEST(DownloadFile, TheCallerLearnsTheVersionBeforeAnyByte) {
  testing::TempDir dir("download");
  std::string path = dir.file("file.part");
  // Both rounds use the same path. The second finds the 100 bytes the first left there, and since
  // no resume validators are set, the attempt must drop them before it asks.
  for (bool tagged : {true, false}) {
    testing::HttpServer origin([&](const HttpExchange&) {
      HttpReply r = whole(kV1.substr(0, 100), tagged ? "\"v9\"" : "");
      r.declaredLength = kV1.size();
      return r;
    });
    FileDownload d;
    d.request.url = origin.url() + "/file";
    d.partPath = path;
    d.maxBytes = kV1.size();
    std::optional<Start> started;
    // A value the check below rejects, so it cannot pass unless the hook has measured the part.
    std::uint64_t onDiskAtStart = 99;
    d.onStart = [&](const Start& s) {
      // The copy's headers pointer refers to a list that lives only as long as the transfer; after
      // the attempt only the other fields may be read.
      started = s;
      onDiskAtStart = partSize(path);
      return Done{};
    };
    EXPECT_FALSE(downloadFile(Context::background(), d));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->validators.etag, tagged ? "\"v9\"" : "");
    EXPECT_EQ(started->resumable, tagged);
    // The total comes from the declared Content-Length, so it is 30000 although only 100 bytes
    // arrive.
    EXPECT_EQ(started->total, kV1.size());
    EXPECT_EQ(onDiskAtStart, 0u);
    // The cut keeps the bytes in both rounds; resumable only tells the caller whether they can be
    // continued.
    EXPECT_EQ(partSize(path), 100u);
  }
}

}  // namespace
}  // namespace ztv::net
