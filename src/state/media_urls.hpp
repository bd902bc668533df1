// The image and video URLs of a content's config as the media cache and the local server read
// them: of "image" and "video" content, and of each image and video item of a slideshow.
#pragma once

#include <functional>
#include <string_view>

#include "base/json_fwd.hpp"

namespace ztv::state {

// Whether content or a slideshow item of this type is an image or a video.
bool isMediaType(std::string_view type);
// Whether an item of a slideshow is an image or a video.
bool isMediaItem(const json::Node& item);
// Whether a member of a config object is its address: a "url" (in any case) with a string value.
bool isURLMember(std::string_view key, const json::Node& value);

// Calls visit with each image or video URL a content of this type shows: the "url" of an image or
// a video, the "url" of each image and video item of a slideshow.
void forEachMediaURL(std::string_view type, const json::Node& config, const std::function<void(std::string_view url)>& visit);

}  // namespace ztv::state
