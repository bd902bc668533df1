// The Range header of the local server: for any header value and body size, a partial answer
// names bytes inside the body, first to last.
#include <cstring>

#include "fuzz.hpp"
#include "local/static_files.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes choose the body size (small sizes often, so edges are met); the rest is
  // the header value.
  std::uint64_t bodySize = 0;
  if (size >= 8) {
    std::memcpy(&bodySize, data, 8);
    if (bodySize & 1) bodySize = (bodySize >> 1) % 4096;
    data += 8;
    size -= 8;
  }
  local::ByteRange range;
  auto answer = local::parseRange(fuzz::text(data, size), bodySize, range);
  if (answer == local::RangeAnswer::Partial) {
    fuzz::require(range.first <= range.last, "a range runs forwards");
    fuzz::require(range.last < bodySize, "a range ends inside the body");
  }
  return 0;
}
