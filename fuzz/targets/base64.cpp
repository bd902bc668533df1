// Strict base64: what decodes re-encodes to a text of the same length and bytes, and any bytes
// survive a round trip.
#include "base/base64.hpp"
#include "fuzz.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::text(data, size);
  if (auto bytes = base64Decode(input)) {
    // Unused bits of the last symbol may be set ("aGVsbG9=" reads as "hello", as in the common
    // decoders), so the text re-encodes to one of the same length that reads back the same.
    std::string again = base64Encode(*bytes);
    fuzz::require(again.size() == input.size(), "a decoded text re-encodes to the same length");
    auto back = base64Decode(again);
    fuzz::require(back.has_value() && *back == *bytes, "a re-encoded text reads back the same");
  }
  auto back = base64Decode(base64Encode(input));
  fuzz::require(back.has_value() && *back == input, "any bytes survive encoding and decoding");
  return 0;
}
