// Header look-up on the plain HTTP records.
#include "base/strings.hpp"
#include "local/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace ztv::local {

namespace {

// Looks up headers and judges Host values by their text alone, without DNS. Both header overloads
// share this scan, where the first match wins and an absent header looks the same as an empty one.
// hostAllowed splits off the port, then accepts an IP literal or localhost; bodyBytes joins shared
// pieces into a copy.
std::string_view find(const std::vector<std::pair<std::string, std::string>>& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (equalIgnoringCase(k, name)) return v;
  }
  return {};
}

bool isIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 4 && std::isdigit(static_cast<unsigned char>(s[n]))) value = value * 10 + (s[n++] - '0');
    // Up to four digits are read so that a fourth is noticed: 1921 stops with n at 4 and is
    // refused, as are 256 and 01.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
    if (++parts == 4) return s.empty();
    if (s.empty() || s.front() != '.') return false;
    s.remove_prefix(1);
  }
}

// An IPv6 literal's text between the brackets: hexadecimal digits, colons and dots (an
// embedded IPv4 address) are all a name can never be.
bool isIPv6(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  return std::ranges::all_of(s, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
}

}  // namespace

bool hostAllowed(std::string_view host) {
  if (host.empty()) return true;
  if (host.front() == '[') {
    // The bracket ends the address, since its own colons would mislead a search for the port:
    // [::1]:8080 splits into ::1 and :8080.
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    return isIPv6(host.substr(1, close - 1)) && (rest.empty() || rest.front() == ':');
  }
  std::string_view name = host.substr(0, host.rfind(':'));
  if (name.empty()) return false;
  if (isIPv4(name)) return true;
  // Done after isIPv4, so "localhost." passes but "127.0.0.1." does not.
  if (name.back() == '.') name.remove_suffix(1);
  return equalIgnoringCase(name, "localhost");
}

std::string_view header(const HttpRequest& r, std::string_view name) { return find(r.headers, name); }
std::string_view header(const HttpResponse& r, std::string_view name) { return find(r.headers, name); }

std::string bodyBytes(const HttpResponse& r) {
  if (!r.shared) return r.body;
  std::string out;
  for (auto piece : *r.shared) out += piece;
  return out;
}

}  // namespace ztv::local
