// A fresh Ed25519 key pair for the update tests, signing as the release tooling does (openssl
// pkeyutl -sign).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/base64.hpp"

namespace ztv::update {

// Owns the key pair and frees it once; copying is deleted because two owners would free the same
// pointer.
class Key {
 public:
  Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~Key() { EVP_PKEY_free(key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  std::string publicBase64() const {
    unsigned char raw[32];
    // Holds the buffer's capacity on the way in and the number of bytes written on the way out.
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base64Encode(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes, the length checkManifest() insists on after decoding.
    unsigned char sig[64];
    size_t len = sizeof sig;
    // The digest stays null because Ed25519 takes the message itself, in one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return base64Encode(std::string_view(reinterpret_cast<char*>(sig), len));
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace ztv::update
