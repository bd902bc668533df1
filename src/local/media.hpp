// What the local server needs of a cache of media files: the local address of a cached URL for the
// view, and an open cached file to serve under "/media/".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "local/http.hpp"
#include "local/static_files.hpp"
#include "state/records.hpp"

namespace ztv::local {

inline constexpr std::string_view kMediaPrefix = "/media/";

struct MediaFile {
  std::shared_ptr<const FileBody> body;  // the whole file
  FileFacts facts;
};

class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // The local address ("/media/<name>") of url when its cached copy is complete; empty otherwise.
  virtual std::string LocalURL(std::string_view url) = 0;
  // The complete cached file of that name, opened; none when there is no such entry.
  virtual std::optional<MediaFile> Open(std::string_view name) = 0;
  // Grows whenever an entry becomes complete or goes: the view's local addresses may have changed.
  virtual std::uint64_t Changes() = 0;
};

// The content's config as the view serves it: each URL that the page loads (of an image, a video
// or a website, or of the items of a slideshow) with its user information removed, and, with a
// cache, the URL of each image and video replaced by the local address of its complete copy.
// Every other byte of the config is kept, so the text changes only when an address does; a config
// with nothing to change comes back as it is.
json::Raw servedURLs(const state::Content& content, MediaSource* media);

// The type a cached file is served as: its own (without parameters) when it is passive media,
// else "application/octet-stream".
std::string passiveType(std::string_view type);

// The answer for "/media/<name>" from the source's open file, with Range and conditionals, as
// passive media.
HttpResponse serveMedia(const HttpRequest& req, std::string_view name, MediaSource& media);

}  // namespace ztv::local
