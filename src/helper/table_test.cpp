// The table of the device's helpers: a call of a row is its program, verb, arguments and limit.
#include "helper/table.hpp"

#include <gtest/gtest.h>

namespace ztv {
namespace {

using namespace std::chrono_literals;

TEST(HelperTable, ACallOfARowIsItsProgramVerbArgumentsAndLimit) {
  auto c = HelperCall::of(helper::kWifiConnect, {"Lab", "hidden"}, "secret words");
  EXPECT_EQ(c.program, "/usr/local/bin/zentrova-wifi");
  EXPECT_EQ(c.args, (std::vector<std::string>{"connect", "Lab", "hidden"}));
  EXPECT_EQ(c.secret, "secret words");
  EXPECT_EQ(c.timeout, 75s);
  EXPECT_EQ(c.line(), "sudo -n /usr/local/bin/zentrova-wifi connect Lab hidden");
  // Tests point a helper elsewhere; the row's limit is the call's only one; a row without a verb
  // adds none.
  auto d = HelperCall::of(helper::kDiagReport, {}, std::nullopt, "/x/zentrova-diag");
  EXPECT_EQ(d.program, "/x/zentrova-diag");
  EXPECT_TRUE(d.args.empty());
  EXPECT_EQ(d.timeout, 60s);
}

}  // namespace
}  // namespace ztv
