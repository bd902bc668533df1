#include "base/url_text.hpp"

#include <algorithm>

namespace ztv {

std::string shownURL(std::string_view url) {
  url = url.substr(0, std::min(url.size(), url.find_first_of("?#")));
  std::string out(url);
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    std::size_t host = scheme + 3;
    std::size_t end = std::min(out.size(), out.find('/', host));
    if (auto at = out.rfind('@', end); at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
  }
  return out;
}

}  // namespace ztv
