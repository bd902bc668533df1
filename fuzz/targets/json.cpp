// The JSON reader and writer, on any bytes. What the reader promises, checked on every input:
// - only valid UTF-8 is accepted (no overlong forms, no surrogates, nothing above U+10FFFF), and
//   every decoded string or key is valid UTF-8 again (escapes included: surrogates come paired);
// - at most kMaxDepth containers deep; it has no limit on size of its own (callers bound what
//   they read), so that is left to libFuzzer's time and memory limits;
// - every number it keeps reads as a finite double (too small to tell from zero reads as zero);
// - each value's raw bytes, and their compact form, read back to the same tree;
// - the sorted rewrite reads back to the same document (keys sorted, last duplicate wins,
//   numbers equal as doubles), compact or indented alike;
// - parseFirst agrees with parse on a whole document; typed decodes never crash.
// What the writer promises: any bytes written as a string or a key make a document the reader
// accepts (UTF-8 through and through), whose text is the input when that was UTF-8.
#include <map>

#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "fuzz.hpp"

namespace {

using namespace ztv;

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > s.size()) return false;
    std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

double number(const json::Node& n) {
  double d = 0;
  fuzz::require(json::decode(n, d).has_value(), "a number the reader keeps decodes as a double");
  fuzz::require(d - d == 0, "a number the reader keeps is finite");
  return d;
}

// exact: the same tree as read. Otherwise b is a's sorted rewrite.
bool same(const json::Node& a, const json::Node& b, bool exact) {
  if (a.kind != b.kind || a.boolean != b.boolean) return false;
  if (a.kind == json::Kind::Number) return exact ? a.text == b.text : number(a) == number(b);
  if (a.text != b.text || a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i], exact)) return false;
  }
  if (exact) {
    if (a.members.size() != b.members.size()) return false;
    for (size_t i = 0; i < a.members.size(); ++i) {
      if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second, true)) return false;
    }
    return true;
  }
  std::map<std::string_view, json::Node> last;
  for (const auto& [key, value] : a.members) last[key] = value;
  if (last.size() != b.members.size()) return false;
  size_t i = 0;
  for (const auto& [key, value] : last) {
    const auto& [backKey, back] = b.members[i++];
    if (key != backKey || !same(value, back, false)) return false;
  }
  return true;
}

int check(const json::Node& n) {
  auto again = json::parse(n.raw);
  fuzz::require(again && same(n, *again, true), "a value's raw bytes read back to the same tree");
  std::string compacted = json::compact(n.raw);
  auto fromCompact = json::parse(compacted);
  fuzz::require(fromCompact && same(n, *fromCompact, true), "the compact form reads back to the same tree");
  fuzz::require(json::compact(compacted) == compacted, "compacting is idempotent");
  if (n.kind == json::Kind::String) fuzz::require(validUTF8(n.text), "a decoded string is UTF-8");
  if (n.kind == json::Kind::Number) (void)number(n);

  // Every typed decode either succeeds or reports an error; none may crash.
  std::string s;
  std::int64_t i = 0;
  bool b = false;
  Time t;
  json::Raw raw;
  std::vector<std::string> strings;
  std::optional<std::int64_t> maybe;
  (void)json::decode(n, s);
  if (json::decode(n, i) && n.kind == json::Kind::Number) {
    fuzz::require(std::to_string(i) == n.text || n.text == "-0", "an integer is read exactly");
  }
  (void)json::decode(n, b);
  (void)json::decode(n, t);
  (void)json::decode(n, raw);
  (void)json::decode(n, strings);
  (void)json::decode(n, maybe);
  (void)json::Fields(n)("id", s)("version", i)("at", t).status();

  int depth = 0;
  for (const auto& item : n.items) depth = std::max(depth, check(item));
  for (const auto& [key, value] : n.members) {
    fuzz::require(validUTF8(key), "a decoded key is UTF-8");
    (void)n.find(key);
    depth = std::max(depth, check(value));
  }
  bool container = n.kind == json::Kind::Array || n.kind == json::Kind::Object;
  return depth + (container ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::text(data, size);
  json::Writer any;
  any.beginObject().key(input).str(input).key("raw").raw(input).endObject();
  fuzz::require(validUTF8(any.out()), "whatever bytes are written, the writer's text is UTF-8");
  json::Writer text;
  text.beginArray().str(input).endArray();
  auto written = json::parse(text.out());
  fuzz::require(written.has_value(), "any bytes written as a string read back");
  if (validUTF8(input)) fuzz::require(written->items.at(0).text == input, "UTF-8 text is written as it is");
  auto first = json::parseFirst(input);
  auto node = json::parse(input);
  if (first) fuzz::require(validUTF8(first->raw), "the first value read is UTF-8");
  if (!node) return 0;
  fuzz::require(first && same(*node, *first, true), "parseFirst reads a whole document as parse does");
  fuzz::require(validUTF8(input), "an accepted document is UTF-8");
  fuzz::require(check(*node) <= json::kMaxDepth, "nesting stays within the limit");
  for (int indent : {0, 2}) {
    json::Writer w(indent);
    json::writeSorted(w, *node);
    auto back = json::parse(w.out());
    fuzz::require(back && same(*node, *back, false), "the sorted rewrite reads back to the same document");
  }
  return 0;
}
