// A capture from the browser decoded and summarised: never a crash, and a summary that decodes is
// within the bounds it was given.
#include "fuzz.hpp"
#include "player/judge.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  player::PngLimits limits{.maxBytes = 1u << 16, .maxSide = 256};
  auto s = player::summarisePng(fuzz::text(data, size), limits);
  if (s) {
    fuzz::require(s->width >= 1 && s->width <= limits.maxSide && s->height >= 1 && s->height <= limits.maxSide,
                  "a decoded frame is within the size bounds");
    fuzz::require(s->dominant > 0 && s->dominant <= 1, "the dominant share is a share");
  }
  return 0;
}
