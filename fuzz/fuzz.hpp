// What every fuzz target shares. A target defines LLVMFuzzerTestOneInput; it is linked either with
// libFuzzer (scripts/fuzz, clang) or with replay.cpp, which feeds it the checked-in corpus as an
// ordinary test in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ztv::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property is a finding like a crash: say which, then abort so both libFuzzer and the
// replay test stop on it.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}
inline void require(bool holds, const char* what) {
  if (!holds) broken(what);
}

}  // namespace ztv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
