// The media routes of the local server: cached addresses in the view and cached files served.
#include "local/media.hpp"

#include <unistd.h>

namespace ztv::local {

namespace {

bool isMedia(std::string_view type) { return type == "image" || type == "video"; }

bool isURL(std::string_view key, const json::Node& value) {
  return json::keyMatches(key, "url") && value.kind == json::Kind::String;
}

// Whether an item of a slideshow is an image or a video.
bool isMediaItem(const json::Node& item) {
  if (item.kind != json::Kind::Object) return false;
  auto type = item.find("type");
  return type && type->kind == json::Kind::String && isMedia(type->text);
}

// Writes object sorted with each URL replaced by its local address where it has one.
void writeLocalURLs(json::Writer& w, const json::Node& object, MediaSource& media) {
  json::writeSortedMembers(w, object, [&](std::string_view key, const json::Node& value) {
    w.key(key);
    if (!isURL(key, value)) return json::writeSorted(w, value);
    std::string local = media.LocalURL(value.text);
    w.str(local.empty() ? value.text : std::string_view(local));
  });
}

}  // namespace

void forEachMediaURL(std::string_view type, const json::Node& config, const std::function<void(std::string_view url)>& visit) {
  if (config.kind != json::Kind::Object) return;
  auto visitURLs = [&visit](const json::Node& object) {
    for (const auto& [key, value] : object.members) {
      if (isURL(key, value)) visit(value.text);
    }
  };
  if (isMedia(type)) return visitURLs(config);
  if (type != "slideshow") return;
  for (const auto& [key, value] : config.members) {
    if (!json::keyMatches(key, "items") || value.kind != json::Kind::Array) continue;
    for (const auto& item : value.items) {
      if (isMediaItem(item)) visitURLs(item);
    }
  }
}

json::Raw withLocalMedia(const state::Content& content, MediaSource& media) {
  if (!isMedia(content.Type) && content.Type != "slideshow") return content.Config;
  auto parsed = content.Config.read();
  if (!parsed) return content.Config;
  // Written sorted whether or not an address changed, so that the text changes only when an
  // address does: the page re-renders a content when its text changes.
  json::Writer w;
  if (parsed->kind != json::Kind::Object) {
    json::writeSorted(w, *parsed);
  } else if (isMedia(content.Type)) {
    writeLocalURLs(w, *parsed, media);
  } else {
    json::writeSortedMembers(w, *parsed, [&](std::string_view key, const json::Node& value) {
      w.key(key);
      if (!json::keyMatches(key, "items") || value.kind != json::Kind::Array) return json::writeSorted(w, value);
      w.beginArray();
      for (const auto& item : value.items) {
        if (isMediaItem(item)) writeLocalURLs(w, item, media);
        else json::writeSorted(w, item);
      }
      w.endArray();
    });
  }
  if (w.failed()) return content.Config;
  return json::Raw::written(w.take());
}

HttpResponse serveMedia(const HttpRequest& req, std::string_view name, MediaSource& media) {
  auto file = media.Open(name);
  if (!file) return notFound();
  HttpResponse r = answerFile(req, file->facts, [&file](HttpResponse& out, std::uint64_t first, std::uint64_t length) {
    // The answer keeps its own descriptor, so the range stays readable when the entry is
    // replaced or evicted while it is sent.
    int fd = ::dup(file->body->fd);
    if (fd >= 0) out.file = std::make_shared<const FileBody>(fd, first, length);
  });
  if ((r.status == 200 || r.status == 206) && !r.file) return {500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal Server Error\n", {}};
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

}  // namespace ztv::local
