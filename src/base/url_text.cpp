// Addresses as logs show them and as the screen loads them.
#include "base/url_text.hpp"

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"

namespace ztv {

namespace {

bool isSlash(char c) { return c == '/' || c == '\\'; }

// Where the authority of url starts, or npos when it has none. Schemes with an authority of
// their own ("http", "https", "ws", "wss", "ftp") take any run of slashes; others need "//"; a
// scheme-relative address takes the page's, which is one of the former.
std::size_t authorityStart(std::string_view url, bool& special) {
  special = true;
  auto colon = url.find(':');
  bool scheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
  for (std::size_t i = 1; scheme && i < colon; ++i) {
    char c = url[i];
    scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  std::size_t at = 0;
  if (scheme) {
    std::string name = toLower(url.substr(0, colon));
    special = name == "http" || name == "https" || name == "ws" || name == "wss" || name == "ftp";
    at = colon + 1;
    if (!special) return url.substr(at).starts_with("//") ? at + 2 : std::string_view::npos;
  } else if (url.size() < 2 || !isSlash(url[0]) || !isSlash(url[1])) {
    return std::string_view::npos;
  }
  while (at < url.size() && isSlash(url[at])) ++at;
  return at;
}

}  // namespace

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

std::string withoutUserinfo(std::string_view url) {
  if (url.find('@') == std::string_view::npos) return std::string(url);
  // As the browser takes it: C0 controls and blanks trimmed, tabs and line breaks dropped.
  std::string_view trimmed = url;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string read;
  read.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') read += c;
  }
  bool special = true;
  std::size_t start = authorityStart(read, special);
  if (start == std::string::npos) return std::string(url);
  std::size_t end = read.find_first_of(special ? "/\\?#" : "/?#", start);
  auto at = read.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < start || (end != std::string::npos && at >= end)) return std::string(url);
  read.erase(start, at + 1 - start);
  return read;
}

}  // namespace ztv
