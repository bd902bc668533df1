// Which entries make room for a new file, in which order, and when nothing may go.
#include "media/space.hpp"

#include <gtest/gtest.h>

namespace ztv::media {
namespace {

// Runs the eviction planner over a table of stored entries, incoming size and room, comparing the
// exact list of names, order included.
struct Case {
  const char* what;
  std::vector<Stored> stored;
  std::uint64_t incoming;
  Room room;
  std::optional<std::vector<std::string>> want;
};

TEST(PlanEviction, Table) {
  // These add up to 90. With 20 incoming and a cap of 100, the total of 110 drops to 80 once b
  // goes; with 60 incoming, 150 drops to 120 and then 80, so a goes too. With 90, c alone still
  // leaves 110.
  const std::vector<Stored> three = {{"a", 40, 300, false}, {"b", 30, 100, false}, {"c", 20, 200, true}};
  const Case cases[] = {
      {"fits: nothing goes", three, 10, {100, 0, 1000}, std::vector<std::string>{}},
      {"least recently shown unreferenced first", three, 20, {100, 0, 1000}, std::vector<std::string>{"b"}},
      {"then the next one", three, 60, {100, 0, 1000}, std::vector<std::string>{"b", "a"}},
      {"a referenced entry never goes", three, 90, {100, 0, 1000}, std::nullopt},
      {"larger than the cap alone", {}, 101, {100, 0, 1000}, std::nullopt},
      {"the reserve counts like the cap", three, 10, {1000, 500, 505}, std::vector<std::string>{"b"}},
      {"nothing to drop and no free space", {{"c", 20, 1, true}}, 10, {1000, 500, 505}, std::nullopt},
      {"ties go by name", {{"y", 10, 5, false}, {"x", 10, 5, false}}, 85, {100, 0, 1000}, std::vector<std::string>{"x"}},
      {"over the cap already: trimmed without a new file", three, 0, {50, 0, 1000}, std::vector<std::string>{"b", "a"}},
  };
  for (const auto& c : cases) {
    // The optional is compared whole, so an empty list (nothing has to go) and no value (no plan
    // works) stay distinct.
    EXPECT_EQ(planEviction(c.stored, c.incoming, c.room), c.want) << c.what;
  }
}

}  // namespace
}  // namespace ztv::media
