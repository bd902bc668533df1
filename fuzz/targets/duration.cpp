// The configuration's durations ("1h30m", "1.5s", "-2ms"): any text either fails or gives a
// value, never a crash or an overflow (the sanitizers catch signed overflow).
#include "base/time.hpp"
#include "fuzz.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::text(data, size);
  auto d = parseDuration(input);
  if (!d || input.empty() || input[0] == '-') return 0;
  fuzz::require(d->count() >= 0, "a duration without a minus sign is not negative");
  return 0;
}
