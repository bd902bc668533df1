// Header look-up on the plain HTTP records.
#include "local/http.hpp"

#include <algorithm>
#include <cctype>

namespace ztv::local {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view find(const std::vector<std::pair<std::string, std::string>>& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (sameName(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view header(const HttpRequest& r, std::string_view name) { return find(r.headers, name); }
std::string_view header(const HttpResponse& r, std::string_view name) { return find(r.headers, name); }

}  // namespace ztv::local
