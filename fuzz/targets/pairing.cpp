// The pairing answers of the control plane (start and poll): read as the client reads them, with
// parseFirst (a body may carry trailing bytes) and the strict record decode.
#include "cloud/records.hpp"
#include "fuzz.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto node = json::parseFirst(fuzz::text(data, size));
  if (!node) return 0;
  cloud::PairingStart start;
  if (cloud::decode(*node, start)) {
    auto text = cloud::toJSON(start);
    fuzz::require(text.has_value(), "a pairing start encodes");
    cloud::PairingStart back;
    fuzz::require(json::decodeText(*text, back).has_value() && back == start, "a pairing start reads back the same");
  }
  cloud::ClaimAnswer claim;
  (void)cloud::decode(*node, claim);
  return 0;
}
