// Command-line parsing of demo-worker: "--name value" or "--name=value".
#include "options.hpp"

#include <charconv>
#include <string_view>

#include "base/time.hpp"

namespace ztv::demo {

namespace {
// Accepts digits for the whole text: "10m" stops at the "m" and fails the end check. Empty text
// and values too large for 64 bits fail through ec, and "0" or "-3" through the sign test.
Result<std::int64_t> positiveInt(std::string_view name, std::string_view v) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) {
    return fail(std::string(name) + ": want a positive whole number, got \"" + std::string(v) + "\"");
  }
  return n;
}

// Whole seconds ("600") or the duration syntax ("10m").
Result<Duration> ttl(std::string_view v) {
  // "600" is taken here as seconds. For "10m" the error is dropped and the duration parser gets
  // its turn.
  if (auto n = positiveInt("--code-ttl", v)) return std::chrono::seconds(*n);
  auto d = parseDuration(v);
  if (!d || d->count() <= 0) return fail("--code-ttl: want seconds or a duration such as 10m, got \"" + std::string(v) + "\"");
  return *d;
}

// Each value is checked before it is stored, so a failing option leaves its default in place.
Done apply(Options& o, std::string_view name, std::string_view v) {
  if (name == "--listen") {
    if (v.empty()) return fail("--listen: empty address");
    o.listen = std::string(v);
  } else if (name == "--poll-interval") {
    auto n = positiveInt(name, v);
    if (!n) return fail(n.error());
    o.pollIntervalS = *n;
  } else if (name == "--code-ttl") {
    auto d = ttl(v);
    if (!d) return fail(d.error());
    o.codeTTL = *d;
  } else {
    return fail("unknown option " + std::string(name));
  }
  return {};
}
}  // namespace

Result<Options> parseOptions(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    // Splits at the first "=", so later ones stay in the value. "--listen=" yields an empty value,
    // which apply refuses.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      // Advancing i consumes the value, so the loop does not read it as an option name.
      value = argv[++i];
    } else {
      return fail(std::string(arg) + ": missing value");
    }
    if (auto st = apply(o, arg, value); !st) return fail(st.error());
  }
  return o;
}

}  // namespace ztv::demo
