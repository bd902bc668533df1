// state.json as found at start (possibly damaged, or written by another version): loading it and
// asking the store what to show never crashes, and a state that loads survives being saved and
// loaded again (a restart must not change what the screen shows or which device it is).
#include <chrono>

#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "fuzz.hpp"
#include "state/store.hpp"
#include "testing/temp_dir.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::TempDir dir("ztv-fuzz-state"), saved("ztv-fuzz-state-saved");
  auto input = fuzz::text(data, size);
  fuzz::require(!dir.write("state.json", input).empty(), "the input file is written");
  auto store = state::Store::Open(dir.path());
  fuzz::require(store != nullptr, "a store always opens");
  fuzz::require(store->Version() >= 0, "a loaded version is not negative");

  // The same state taken by an empty store is saved; a restart loads back the same.
  std::unique_ptr<state::Store> reloaded;
  wire::DesiredState desired;
  auto node = json::parse(input);
  if (node && wire::decode(*node, desired)) {
    fuzz::require(!saved.write("state.json", "").empty(), "the saved store starts empty");
    if (state::Store::Open(saved.path())->Set(desired)) reloaded = state::Store::Open(saved.path());
  }
  if (reloaded) {
    fuzz::require(reloaded->Version() == store->Version(), "the version survives a restart");
    fuzz::require(reloaded->Name() == store->Name(), "the name survives a restart");
    fuzz::require(reloaded->Settings() == store->Settings(), "the settings survive a restart");
  }
  using namespace std::chrono;
  auto at = sys_days(year(2026) / 3 / 29) + 1h + 30min;  // a daylight-saving change in Europe
  const system_clock::time_point moments[] = {at, at + 12h, at + days(3), system_clock::time_point{}};
  for (auto now : moments) {
    auto live = store->Active(now);
    bool on = store->ScreenShouldBeOn(now);
    if (!reloaded) continue;
    auto again = reloaded->Active(now);
    // A raw config is kept as received and saved compacted: the same JSON, written the wire's way.
    json::Writer before, after;
    json::encode(before, live.content);
    json::encode(after, again.content);
    fuzz::require(again.source == live.source && after.out() == before.out(), "what is live survives a restart");
    fuzz::require(reloaded->ScreenShouldBeOn(now) == on, "the screen's hours survive a restart");
  }
  return 0;
}
