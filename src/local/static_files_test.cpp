// Range parsing and content types of the static-file answers.
#include "local/static_files.hpp"

#include <gtest/gtest.h>

namespace ztv::local {
namespace {

// Checks range parsing from a table of header values and body sizes, and content types from sample
// file names. Each row holds the expected answer, plus the inclusive first and last byte that
// count only when that answer is Partial.
struct RangeCase {
  const char* header;
  std::uint64_t size;
  RangeAnswer want;
  std::uint64_t first, last;
};

// The zeros in rows that are not Partial are fillers and are never compared. Rows around byte 99
// and 100 pin the edge of a 100-byte body, and size 0 pins the empty one.
const RangeCase kRanges[] = {
    {"bytes=0-9", 100, RangeAnswer::Partial, 0, 9},
    {"bytes=10-", 100, RangeAnswer::Partial, 10, 99},
    {"bytes=90-200", 100, RangeAnswer::Partial, 90, 99},  // end clipped to the body
    {"bytes=-10", 100, RangeAnswer::Partial, 90, 99},
    {"bytes=-500", 100, RangeAnswer::Partial, 0, 99},
    {"bytes=99-99", 100, RangeAnswer::Partial, 99, 99},
    {"bytes=100-", 100, RangeAnswer::Unsatisfiable, 0, 0},
    {"bytes=100-150", 100, RangeAnswer::Unsatisfiable, 0, 0},
    {"bytes=-0", 100, RangeAnswer::Unsatisfiable, 0, 0},
    {"bytes=0-", 0, RangeAnswer::Unsatisfiable, 0, 0},
    {"bytes=9-1", 100, RangeAnswer::Whole, 0, 0},  // malformed: ignored
    {"bytes=a-b", 100, RangeAnswer::Whole, 0, 0},
    {"bytes=5", 100, RangeAnswer::Whole, 0, 0},
    {"items=0-5", 100, RangeAnswer::Whole, 0, 0},
    {"bytes=0-1,5-6", 100, RangeAnswer::Whole, 0, 0},  // several ranges: the whole body
    {"bytes=-", 100, RangeAnswer::Whole, 0, 0},
};

TEST(ParseRange, Cases) {
  for (const auto& c : kRanges) {
    ByteRange r;
    // The header text is printed on failure, since all rows share one test.
    EXPECT_EQ(parseRange(c.header, c.size, r), c.want) << c.header;
    if (c.want == RangeAnswer::Partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(contentType("shell.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentType("a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentType("qr.png"), "image/png");
  EXPECT_EQ(contentType("noext"), "application/octet-stream");
  // A bare extension counts as a name without one.
  EXPECT_EQ(contentType(".html"), "application/octet-stream");
}

}  // namespace
}  // namespace ztv::local
