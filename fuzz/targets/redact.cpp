// Redaction of the diagnostics bundle: any text, valid UTF-8 or not, is searched in linear time,
// and what one pass leaves is left alone by a second one: no masked form still looks like a
// secret, and no half-masked secret is left for another pass to find.
#include <string>

#include "diag/diag.hpp"
#include "fuzz.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string once = diag::Redact(fuzz::text(data, size));
  fuzz::require(diag::Redact(once) == once, "a second redaction changes nothing");
  return 0;
}
