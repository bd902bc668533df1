// SHA-256 through OpenSSL's digest interface.
#include "base/sha256.hpp"

#include <openssl/evp.h>

namespace ztv {

namespace {
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
  // Initialised after ctx, which it reads. A failed allocation or init leaves it false, and the
  // other methods then skip OpenSSL.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::add(std::string_view piece) {
  // After one failed update ok stays false and later pieces are ignored, so no digest comes from a
  // text with a gap.
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx.get(), piece.data(), piece.size()) == 1;
}

std::string Sha256::digest() {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), bytes, &len) != 1) return {};
  // A finalised context takes no more data without a new init; this makes a second digest() return
  // empty.
  state_->ok = false;
  return std::string(reinterpret_cast<const char*>(bytes), len);
}

std::string Sha256::hex() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps b >> 4 within 0..15; the byte 0xba gives 'b', then 'a'.
  for (unsigned char b : digest()) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  Sha256 hash;
  hash.add(bytes);
  return hash.digest();
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.add(bytes);
  return hash.hex();
}

}  // namespace ztv
