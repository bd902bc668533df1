// UTF-8 checks and cuts: every text the agent sends or logs must be valid UTF-8, and a text cut
// to a size must not end or begin in the middle of a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ztv {

// Length of the well-formed UTF-8 sequence at the start of s (1 for ASCII; no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when s is empty or does not start with one.
std::size_t utf8SequenceLength(std::string_view s);
bool isValidUTF8(std::string_view s);
// Appends s with every byte that is not part of a well-formed sequence replaced by U+FFFD.
void appendValidUTF8(std::string& out, std::string_view s);

// The longest beginning of s of at most maxBytes that does not end inside a character.
std::string_view utf8Head(std::string_view s, std::size_t maxBytes);
// The longest end of s of at most maxBytes that does not begin inside a character.
std::string_view utf8Tail(std::string_view s, std::size_t maxBytes);

}  // namespace ztv
