// The media routes of the local server: cached addresses in the view and cached files served.
#include "local/media.hpp"

#include <unistd.h>

namespace ztv::local {

namespace {

bool isMedia(std::string_view type) { return type == "image" || type == "video"; }

std::string_view textOf(const json::Node* n) { return n && n->kind == json::Kind::String ? std::string_view(n->text) : ""; }

void visitURL(json::Node& object, const std::function<void(std::string& url)>& visit) {
  for (auto& [key, value] : object.members) {
    if (json::keyMatches(key, "url") && value.kind == json::Kind::String) visit(value.text);
  }
}

}  // namespace

void forEachMediaURL(std::string_view type, json::Node& config, const std::function<void(std::string& url)>& visit) {
  if (config.kind != json::Kind::Object) return;
  if (isMedia(type)) return visitURL(config, visit);
  if (type != "slideshow") return;
  for (auto& [key, value] : config.members) {
    if (!json::keyMatches(key, "items") || value.kind != json::Kind::Array) continue;
    for (auto& item : value.items) {
      if (item.kind == json::Kind::Object && isMedia(textOf(item.find("type")))) visitURL(item, visit);
    }
  }
}

json::Raw withLocalMedia(const state::Content& content, MediaSource& media) {
  if (!isMedia(content.Type) && content.Type != "slideshow") return content.Config;
  auto parsed = json::parse(content.Config.text);
  if (!parsed) return content.Config;
  // Written sorted whether or not an address changed, so that the text changes only when an
  // address does: the page re-renders a content when its text changes.
  forEachMediaURL(content.Type, *parsed, [&media](std::string& url) {
    if (std::string local = media.LocalURL(url); !local.empty()) url = std::move(local);
  });
  json::Writer w;
  json::writeSorted(w, *parsed);
  if (w.failed()) return content.Config;
  return json::Raw{w.take()};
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
