// RFC 3339 times: any text either fails or gives a time whose written form reads back the same.
#include "base/time.hpp"
#include "fuzz.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = parseRFC3339(fuzz::text(data, size));
  if (!t) return 0;
  fuzz::require(t->nsec >= 0 && t->nsec <= 999999999, "nanoseconds stay in range");
  for (bool millis : {false, true}) {
    std::string written = formatRFC3339(*t, millis);
    auto back = parseRFC3339(written);
    fuzz::require(back.has_value(), "the written form parses");
    fuzz::require(back->sec == t->sec && back->offset == t->offset, "the written form keeps the instant");
    if (!millis) fuzz::require(*back == *t, "the written form reads back the same");
  }
  (void)t->sys();
  return 0;
}
