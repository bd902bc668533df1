// The essence of a Content-Type and the passive-media rule.
#include "net/content_type.hpp"

#include "base/strings.hpp"

namespace ztv::net {

std::string typeEssence(std::string_view type) { return toLower(trimSpace(type.substr(0, type.find(';')))); }

bool isPassiveMediaType(std::string_view type) {
  std::string essence = typeEssence(type);
  if (essence.starts_with("video/") || essence.starts_with("audio/")) return true;
  // An SVG (or any XML) document runs script when opened by itself.
  return essence.starts_with("image/") && !essence.contains("svg") && !essence.contains("xml");
}

}  // namespace ztv::net
