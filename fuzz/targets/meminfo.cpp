// The memory figures of /proc/meminfo: whatever the file holds, no arithmetic overflows (the
// sanitizer build watches), both figures are counts of MiB that are never negative, and the used
// amount never exceeds the total.
#include "fuzz.hpp"
#include "telemetry/telemetry.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [used, total] = telemetry::meminfoFromText(fuzz::text(data, size));
  fuzz::require(used >= 0 && total >= 0, "memory figures are never negative");
  fuzz::require(used <= total, "no more memory is used than there is");
  return 0;
}
