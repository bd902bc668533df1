// Bodies for fake origins: bytes of a repeating pattern, so that a cut, a splice of two versions or
// a resume at the wrong offset shows in a comparison where a run of one byte would hide it.
#pragma once

#include <cstddef>
#include <string>

namespace ztv::testing {

// n bytes counting up from seed and starting again every period bytes.
inline std::string patternBytes(std::size_t n, char seed, std::size_t period = 23) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % period);
  return s;
}

}  // namespace ztv::testing
