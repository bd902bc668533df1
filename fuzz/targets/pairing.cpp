// The pairing answers of the control plane (start and poll): read as the client reads them, with
// parseFirst (a body may carry trailing bytes) and the strict record decode.
#include "base/json_decode.hpp"
#include "fuzz.hpp"
#include "wire/records.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto node = json::parseFirst(fuzz::text(data, size));
  if (!node) return 0;
  wire::PairingStart start;
  if (wire::decode(*node, start)) {
    auto text = wire::toJSON(start);
    fuzz::require(text.has_value(), "a pairing start encodes");
    wire::PairingStart back;
    fuzz::require(json::decodeText(*text, back).has_value() && back == start, "a pairing start reads back the same");
  }
  wire::ClaimAnswer claim;
  (void)wire::decode(*node, claim);
  return 0;
}
