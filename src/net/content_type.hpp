// Content-Type texts as the media cache and the local server judge them.
#pragma once

#include <string>
#include <string_view>

namespace ztv::net {

// A Content-Type without its parameters, in lower case: "image/png" of "Image/PNG; q=1".
std::string typeEssence(std::string_view type);
// Whether a file of this Content-Type is passive media: an image other than SVG, a video or an
// audio file, which the page shows and which cannot run script when opened by itself.
bool isPassiveMediaType(std::string_view type);

}  // namespace ztv::net
