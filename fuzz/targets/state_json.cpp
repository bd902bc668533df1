// state.json as found at start (possibly damaged, or written by another version): loading it and
// asking the store what to show never crashes.
#include <chrono>

#include "fuzz.hpp"
#include "state/store.hpp"
#include "testing/temp_dir.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::TempDir dir("ztv-fuzz-state");
  fuzz::require(!dir.write("state.json", fuzz::text(data, size)).empty(), "the input file is written");
  auto store = state::Store::Open(dir.path());
  fuzz::require(store != nullptr, "a store always opens");
  fuzz::require(store->Version() >= 0, "a loaded version is not negative");
  (void)store->Name();
  (void)store->Settings();
  using namespace std::chrono;
  auto at = sys_days(year(2026) / 3 / 29) + 1h + 30min;  // a daylight-saving change in Europe
  const system_clock::time_point moments[] = {at, at + 12h, at + days(3), system_clock::time_point{}};
  for (auto now : moments) {
    (void)store->Active(now);
    (void)store->ScreenShouldBeOn(now);
  }
  return 0;
}
