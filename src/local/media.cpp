// The media routes of the local server: cached addresses in the view and cached files served.
#include "local/media.hpp"

#include <unistd.h>

#include <vector>

#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "base/url_text.hpp"
#include "net/content_type.hpp"
#include "state/media_urls.hpp"

namespace ztv::local {

namespace {

using state::isMediaItem;
using state::isMediaType;

// The edits of one config text: values replaced by new string values, in document order.
class Splice {
 public:
  explicit Splice(std::string_view whole) : whole_(whole) {}
  void replace(const json::Node& value, std::string_view text) {
    edits_.push_back({static_cast<std::size_t>(value.raw.data() - whole_.data()), value.raw.size(), std::string(text)});
  }
  bool empty() const { return edits_.empty(); }
  // The whole text with the edits made and every other byte as it was.
  std::string text() const {
    std::string out;
    out.reserve(whole_.size() + 64 * edits_.size());
    std::size_t at = 0;
    for (const auto& e : edits_) {
      out.append(whole_, at, e.at - at);
      json::appendQuoted(out, e.text);
      at = e.at + e.length;
    }
    out.append(whole_, at);
    return out;
  }

 private:
  struct Edit {
    std::size_t at, length;
    std::string text;
  };
  std::string_view whole_;
  std::vector<Edit> edits_;
};

// The URLs of object as the page gets them: the local address of a complete copy when local
// ones are wanted and there is one, else the URL without user information.
void serveURLs(Splice& splice, const json::Node& object, MediaSource* local) {
  for (const auto& [key, value] : object.members) {
    if (!state::isURLMember(key, value)) continue;
    std::string served = local ? local->LocalURL(value.text) : std::string();
    if (served.empty()) served = withoutUserinfo(value.text);
    if (served != value.text) splice.replace(value, served);
  }
}

}  // namespace

std::string passiveType(std::string_view type) {
  return net::isPassiveMediaType(type) ? net::typeEssence(type) : "application/octet-stream";
}

json::Raw servedURLs(const state::Content& content, MediaSource* media) {
  bool show = content.Type == "slideshow";
  if (!isMediaType(content.Type) && !show && content.Type != "website") return content.Config;
  std::string_view text = content.Config.text();
  // Without local copies only user information can go, which needs an "@" or an escape that
  // could spell one: most configs are served as stored without being read.
  if (!media && text.find('@') == std::string_view::npos && text.find('\\') == std::string_view::npos) {
    return content.Config;
  }
  auto parsed = content.Config.read();
  if (!parsed || parsed->kind != json::Kind::Object) return content.Config;
  Splice splice(parsed->raw);
  if (!show) {
    serveURLs(splice, *parsed, isMediaType(content.Type) ? media : nullptr);
  } else {
    for (const auto& [key, value] : parsed->members) {
      if (!json::keyMatches(key, "items") || value.kind != json::Kind::Array) continue;
      for (const auto& item : value.items) {
        // Website items lose their user information too: a frame cannot use it either.
        if (item.kind == json::Kind::Object) serveURLs(splice, item, isMediaItem(item) ? media : nullptr);
      }
    }
  }
  if (splice.empty()) return content.Config;
  // The new values are written by the wire rules, so a compact text stays compact.
  return content.Config.compacted() ? json::Raw::written(splice.text()) : json::Raw(splice.text());
}

HttpResponse serveMedia(const HttpRequest& req, std::string_view name, MediaSource& media) {
  auto file = media.Open(name);
  if (!file) return notFound();
  // Served as the origin named it only when that is passive media: an entry the origin called
  // a page or a script must not become one of this origin.
  file->facts.type = passiveType(file->facts.type);
  HttpResponse r = answerFile(req, file->facts, [&file](HttpResponse& out, std::uint64_t first, std::uint64_t length) {
    // The answer keeps its own descriptor, so the range stays readable when the entry is
    // replaced or evicted while it is sent.
    Fd fd(::dup(file->body->fd.get()));
    if (fd.open()) out.file = std::make_shared<const FileBody>(std::move(fd), first, length);
  });
  if ((r.status == 200 || r.status == 206) && !r.file) return {500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal Server Error\n", {}};
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

}  // namespace ztv::local
