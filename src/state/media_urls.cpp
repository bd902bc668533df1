// The media URLs of a content's config, read from the parsed config.
#include "state/media_urls.hpp"

#include "base/json_tree.hpp"

namespace ztv::state {

// The match is exact, so "Image" is not a media type, although member names are matched in any
// case.
bool isMediaType(std::string_view type) { return type == "image" || type == "video"; }

bool isURLMember(std::string_view key, const json::Node& value) {
  return json::keyMatches(key, "url") && value.kind == json::Kind::String;
}

bool isMediaItem(const json::Node& item) {
  if (item.kind != json::Kind::Object) return false;
  auto type = item.find("type");
  return type && type->kind == json::Kind::String && isMediaType(type->text);
}

void forEachMediaURL(std::string_view type, const json::Node& config, const std::function<void(std::string_view url)>& visit) {
  if (config.kind != json::Kind::Object) return;
  auto visitURLs = [&visit](const json::Node& object) {
    // Walks all members instead of stopping at the first match, so an object with both "url" and
    // "URL" gives two visits.
    for (const auto& [key, value] : object.members) {
      if (isURLMember(key, value)) visit(value.text);
    }
  };
  if (isMediaType(type)) return visitURLs(config);
  if (type != "slideshow") return;
  // Each "items" array is read, also when the name occurs twice; items of other types are skipped.
  for (const auto& [key, value] : config.members) {
    if (!json::keyMatches(key, "items") || value.kind != json::Kind::Array) continue;
    for (const auto& item : value.items) {
      if (isMediaItem(item)) visitURLs(item);
    }
  }
}

}  // namespace ztv::state
