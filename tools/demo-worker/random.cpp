// Random codes and tokens from OpenSSL's generator; rejection sampling keeps every symbol equally likely.
#include "random.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace ztv::demo {

namespace {
void fill(unsigned char* buf, std::size_t n) {
  // A failing system generator leaves nothing safe to hand out as a credential.
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) std::abort();
}
}  // namespace

std::string randomCode(std::size_t n, std::string_view alphabet) {
  const std::size_t limit = 256 - (256 % alphabet.size());  // bytes at or above it would bias the draw
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> buf{};
  while (out.size() < n) {
    fill(buf.data(), buf.size());
    for (unsigned char b : buf) {
      if (out.size() == n) break;
      if (b < limit) out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

std::string randomHex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string bytes(n, '\0');
  fill(reinterpret_cast<unsigned char*>(bytes.data()), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

}  // namespace ztv::demo
