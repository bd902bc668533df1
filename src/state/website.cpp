// Website configs through their record tables.
#include "state/website.hpp"

#include "base/json_table.hpp"

namespace ztv::state {
namespace {

struct Slideshow {
  std::vector<Website> Items;
};

constexpr auto kSiteAuth =
    json::table(json::field("username", &SiteAuth::Username), json::field("password", &SiteAuth::Password));
constexpr auto kWebsite = json::table(json::field("type", &Website::Type), json::field("url", &Website::URL),
                                      json::field("auth", &Website::Auth));
constexpr auto kSlideshow = json::table(json::field("items", &Slideshow::Items));

}  // namespace

Done decode(const json::Node& n, SiteAuth& v) { return json::decodeRecord(n, v, kSiteAuth); }
Done decode(const json::Node& n, Website& v) { return json::decodeRecord(n, v, kWebsite); }

std::vector<Website> websitesOf(std::string_view type, const json::Raw& config) {
  if (config.empty() || (type != "website" && type != "slideshow")) return {};
  auto n = config.read();
  if (!n) return {};
  // A member of the wrong type is read as absent and the rest kept, so decoding errors are not
  // a reason to drop a site.
  if (type == "website") {
    Website site;
    (void)decode(*n, site);
    return {std::move(site)};
  }
  Slideshow show;
  (void)json::decodeRecord(*n, show, kSlideshow);
  std::erase_if(show.Items, [](const Website& item) { return item.Type != "website"; });
  return std::move(show.Items);
}

}  // namespace ztv::state
