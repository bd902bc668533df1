/*
 * Checks the option parser through a helper that supplies the program name, so the cases list only
 * their own arguments. They cover the defaults, values written after a space or an equals sign,
 * and command lines that must be refused.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ztv::demo {
namespace {

// Taken by value because the program name is inserted in front, where argv[0] belongs.
Result<Options> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "demo-worker");
  return parseOptions(static_cast<int>(args.size()), args.data());
}

TEST(Options, Defaults) {
  auto o = parse({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->listen, "127.0.0.1:8787");
  EXPECT_EQ(o->pollIntervalS, 2);
  EXPECT_EQ(o->codeTTL, std::chrono::seconds(600));
}

TEST(Options, ValuesInBothForms) {
  auto o = parse({"--listen", "127.0.0.1:0", "--poll-interval=1", "--code-ttl", "90"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->listen, "127.0.0.1:0");
  EXPECT_EQ(o->pollIntervalS, 1);
  EXPECT_EQ(o->codeTTL, std::chrono::seconds(90));
  EXPECT_EQ(parse({"--code-ttl=1m30s"})->codeTTL, std::chrono::seconds(90));
}

TEST(Options, BadCommandLines) {
  // A lone --listen lacks its value, while --listen= gives an empty one; both must fail.
  const std::vector<std::vector<const char*>> bad = {
      {"--listen"},        {"--poll-interval", "0"}, {"--poll-interval", "-2"}, {"--poll-interval", "2s"},
      {"--code-ttl", "0"}, {"--code-ttl", "soon"},   {"--verbose", "1"},        {"--listen="},
  };
  for (const auto& args : bad) {
    auto o = parse(args);
    EXPECT_FALSE(o) << args[0] << (args.size() > 1 ? std::string(" ") + args[1] : "");
  }
}

}  // namespace
}  // namespace ztv::demo
