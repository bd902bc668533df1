// Base64 without a library call, so the strictness rules are ours.
#include "base/base64.hpp"

namespace ztv {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' gets -1 too, so padding is an error unless the decoder makes an exception for it.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from sign-extending into bits outside their own eight.
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return fail("illegal base64 data: length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int a = value(in[i]), b = value(in[i + 1]);
    // -2 marks padding, accepted only in the last group; elsewhere '=' stays -1, so "Zm8=Zm8="
    // fails in its first group.
    int c = in[i + 2] == '=' && last ? -2 : value(in[i + 2]);
    int d = in[i + 3] == '=' && last ? -2 : value(in[i + 3]);
    // A pad in third place needs one in fourth, so "Zm=v" is refused.
    if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) {
      return fail("illegal base64 data at input byte " + std::to_string(i));
    }
    unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12;
    if (c >= 0) v |= static_cast<unsigned>(c) << 6;
    if (d >= 0) v |= static_cast<unsigned>(d);
    // "Zm8=" gives 25, 38, 60 and a pad: v is 0x666F00, so 'f' and 'o' come out and the third byte
    // is left off.
    out += static_cast<char>(v >> 16);
    if (c >= 0) out += static_cast<char>((v >> 8) & 255);
    if (d >= 0) out += static_cast<char>(v & 255);
  }
  return out;
}

}  // namespace ztv
