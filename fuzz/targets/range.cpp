// The Range header of the local server: for any header value and body size, the answer is the one
// a plain reading of "bytes=first-last" / "bytes=-suffix" gives, and a partial answer names bytes
// inside the body, first to last. Anything else (other units, several ranges, stray characters,
// numbers beyond 64 bits, last before first) is ignored: the whole body.
#include <charconv>
#include <cstring>
#include <optional>

#include "fuzz.hpp"
#include "local/static_files.hpp"

using namespace ztv;

namespace {

// Digits only, fitting 64 bits; empty is absent.
std::optional<std::uint64_t> digits(std::string_view s, bool& bad) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - (c - '0')) / 10) {
      bad = true;
      return std::nullopt;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The expected answer, and the expected range when partial.
local::RangeAnswer expect(std::string_view value, std::uint64_t size, local::ByteRange& want) {
  using enum local::RangeAnswer;
  if (!value.starts_with("bytes=")) return Whole;
  value.remove_prefix(6);
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return Whole;
  bool bad = false;
  auto first = digits(value.substr(0, dash), bad), last = digits(value.substr(dash + 1), bad);
  if (bad || (!first && !last) || (first && last && *last < *first)) return Whole;
  if (!first) {
    if (*last == 0 || size == 0) return Unsatisfiable;
    want = {size - std::min(*last, size), size - 1};
    return Partial;
  }
  if (*first >= size) return Unsatisfiable;
  want = {*first, last ? std::min(*last, size - 1) : size - 1};
  return Partial;
}

}  // namespace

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
  local::ByteRange range{}, want{};
  auto value = fuzz::text(data, size);
  auto answer = local::parseRange(value, bodySize, range);
  fuzz::require(answer == expect(value, bodySize, want), "the answer is the plain reading of the header");
  if (answer == local::RangeAnswer::Partial) {
    fuzz::require(range.first <= range.last, "a range runs forwards");
    fuzz::require(range.last < bodySize, "a range ends inside the body");
    fuzz::require(range.first == want.first && range.last == want.last, "the range is the one asked for");
  }
  return 0;
}
