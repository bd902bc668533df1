// Unpredictable values the demo worker hands out: pairing codes, poll tokens, device tokens, ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ztv::demo {

// Capital letters and digits that cannot be mistaken for one another on a screen (no 0/O, 1/I/L).
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// n characters drawn uniformly from alphabet with a cryptographic source.
std::string randomCode(std::size_t n, std::string_view alphabet = kCodeAlphabet);
// n random bytes as 2n lower-case hex digits.
std::string randomHex(std::size_t n);

}  // namespace ztv::demo
