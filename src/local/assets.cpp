// Look-up of the embedded pages by file name.
#include "local/assets.hpp"

namespace ztv::local {

const Asset* findAsset(std::string_view name) {
  for (const auto& a : assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace ztv::local
