// UTF-8 sequences as RFC 3629 defines them, and cuts on character boundaries.
#include "base/utf8.hpp"

namespace ztv {

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A cut can move back or forward over at most three continuation bytes; beyond that the text is
// not UTF-8 at this place anyway, and the cut stays where the size put it.
constexpr std::size_t kMaxContinuation = 3;

}  // namespace

std::size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && isContinuation(s[i]); };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool isValidUTF8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

void appendValidUTF8(std::string& out, std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8SequenceLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
}

std::string_view utf8Head(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t cut = maxBytes;
  while (cut > 0 && maxBytes - cut < kMaxContinuation && isContinuation(s[cut])) --cut;
  if (isContinuation(s[cut])) cut = maxBytes;
  return s.substr(0, cut);
}

std::string_view utf8Tail(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t start = s.size() - maxBytes, from = start;
  while (from < s.size() && from - start < kMaxContinuation && isContinuation(s[from])) ++from;
  if (from < s.size() && isContinuation(s[from])) from = start;
  return s.substr(from);
}

}  // namespace ztv
