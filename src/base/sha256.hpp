// SHA-256 digests, of a whole text or of one that arrives in pieces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ztv {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view piece);
  std::string digest();  // the 32 bytes; empty when OpenSSL failed. Ends the hash.
  std::string hex();     // 64 lower-case hexadecimal digits; empty when OpenSSL failed. Ends the hash.

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256(std::string_view bytes);     // the 32 bytes of the digest
std::string sha256Hex(std::string_view bytes);  // 64 lower-case hexadecimal digits

}  // namespace ztv
