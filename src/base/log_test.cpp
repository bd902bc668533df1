/*
 * Both tests give the logger a sink that appends to a string, then check that text, parsed as JSON
 * or searched raw.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include "base/json_tree.hpp"

namespace ztv {
namespace {

using namespace std::chrono_literals;

TEST(Logger, WritesOneJsonObjectPerLineWithKeysInOrder) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; });
  log.warn("connection lost; reconnecting", {{"err", Error("boom <x>")}, {"in", 1500ms}, {"n", 3}, {"ok", true}});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The first newline is also the last byte, so the record spans exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  auto n = json::parse(out);
  ASSERT_TRUE(n) << out;
  std::vector<std::string> keys;
  for (const auto& m : n->members) keys.emplace_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "err", "in", "n", "ok"}));
  EXPECT_EQ(n->find("level")->text, "WARN");
  EXPECT_EQ(n->find("err")->text, "boom <x>");
  // 1500 ms times 1,000,000 gives 1500000000 ns.
  EXPECT_EQ(n->find("in")->text, "1500000000");
  EXPECT_TRUE(parseRFC3339(n->find("time")->text).has_value());
  // RFC 3339 makes fractional seconds optional, so the point needs its own check.
  EXPECT_NE(n->find("time")->text.find('.'), std::string::npos);
}

TEST(Logger, AListOfTextsIsAJsonArray) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; });
  log.error("command failed", {{"args", std::vector<std::string>{"-n", "a \"b\""}}, {"none", std::vector<std::string>{}}});
  // Matching raw text pins the quote escaping and shows that an empty list stays as [].
  EXPECT_NE(out.find(R"("args":["-n","a \"b\""],"none":[])"), std::string::npos) << out;
}

}  // namespace
}  // namespace ztv
