// The JSON reader, on any bytes: parse and parseFirst must never crash, every value they give
// must read back from its own raw bytes, and the writer's forms of it must be JSON again.
#include "base/json.hpp"
#include "fuzz.hpp"

namespace {

using namespace ztv;

void check(const json::Node& n) {
  auto again = json::parse(n.raw);
  fuzz::require(again.has_value(), "a value's raw bytes parse");
  fuzz::require(again->kind == n.kind, "a value's raw bytes parse to the same kind");
  std::string compacted = json::compact(n.raw);
  auto fromCompact = json::parse(compacted);
  fuzz::require(fromCompact.has_value(), "the compact form parses");
  fuzz::require(json::compact(compacted) == compacted, "compacting is idempotent");

  // Every typed decode either succeeds or reports an error; none may crash.
  std::string s;
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  Time t;
  json::Raw raw;
  std::vector<std::string> strings;
  std::optional<std::int64_t> maybe;
  (void)json::decode(n, s);
  (void)json::decode(n, i);
  (void)json::decode(n, d);
  (void)json::decode(n, b);
  (void)json::decode(n, t);
  (void)json::decode(n, raw);
  (void)json::decode(n, strings);
  (void)json::decode(n, maybe);
  (void)json::Fields(n)("id", s)("version", i)("at", t).status();

  for (const auto& item : n.items) check(item);
  for (const auto& [key, value] : n.members) {
    (void)n.find(key);
    check(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::text(data, size);
  (void)json::parseFirst(input);
  auto node = json::parse(input);
  if (!node) return 0;
  check(*node);
  json::Writer w;
  json::writeSorted(w, *node);
  fuzz::require(json::parse(w.out()).has_value(), "the sorted form parses");
  return 0;
}
