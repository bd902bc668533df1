// The configuration of a website as the player and the local server read it: of "website" content,
// and of each website item of a slideshow. One table decodes it, so navigation and credentials
// always read the same "url" of a config.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace ztv::state {

struct SiteAuth {
  std::string Username;
  std::string Password;
  bool operator==(const SiteAuth&) const = default;
};

struct Website {
  std::string Type;  // of a slideshow item; a "website" content's own config needs none
  std::string URL;
  std::optional<SiteAuth> Auth;  // only when "auth" is an object
  bool operator==(const Website&) const = default;
};

Done decode(const json::Node& n, SiteAuth& v);
Done decode(const json::Node& n, Website& v);

// The websites of a content item: the config itself for "website" content, the items of type
// "website" (in order) for a slideshow, none for any other type or a config that is no JSON.
// Members of the wrong type read as empty, as the player has always taken them.
std::vector<Website> websitesOf(std::string_view type, const json::Raw& config);

}  // namespace ztv::state
