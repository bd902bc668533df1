// The set of cached URLs and their names on disk.
#include "media/urls.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <set>

#include "base/json_tree.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "base/url_text.hpp"
#include "state/media_urls.hpp"

namespace ztv::media {

namespace {

// Collects the media URLs of a payload, decides which of them may be fetched, and derives the name
// of each on disk. Collection shares one set and one list across all contents, so a URL used twice
// is listed once, at its first place. Refusal gives a reason as text, and an empty string when the
// URL is acceptable.
void addContent(const state::Content& content, std::set<std::string>& seen, std::vector<std::string>& out) {
  auto config = content.Config.read();
  if (!config) return;
  state::forEachMediaURL(content.Type, *config, [&](std::string_view url) {
    if (seen.emplace(url).second) out.emplace_back(url);
  });
}

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "0.0.0.0" || host == "[::]";
}

}  // namespace

std::vector<std::string> MediaURLs(const state::Payload& payload) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  if (payload.Default) addContent(*payload.Default, seen, out);
  for (const auto& s : payload.Schedules) addContent(s.Content, seen, out);
  return out;
}

std::string Refusal(std::string_view url, std::string_view selfAddr) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // control characters.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "control characters in the url";
  }
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return "not an absolute url";
  std::string scheme = toLower(u->scheme());
  if (scheme != "http" && scheme != "https") return "not an http or https url";
  std::string host = toLower(u->encoded_host());
  if (host.empty()) return "no host in the url";
  // The agent's own server serves the cache itself: fetching from it would loop, and its other
  // routes are no media.
  std::string port = u->has_port() ? std::string(u->port()) : (scheme == "https" ? "443" : "80");
  // Splitting at the last colon keeps an IPv6 host whole: [::1]:8091 gives [::1] and 8091. Without
  // a colon the whole text is the port.
  auto colon = selfAddr.rfind(':');
  std::string selfHost = colon == std::string_view::npos ? "" : toLower(selfAddr.substr(0, colon));
  std::string_view selfPort = colon == std::string_view::npos ? selfAddr : selfAddr.substr(colon + 1);
  // An empty selfHost, as from :8091, matches any host, so every URL on that port is refused.
  if (port == selfPort && (isLoopbackHost(host) || host == selfHost || selfHost.empty())) return "the agent's own server";
  return {};
}

std::string EntryName(std::string_view url) { return sha256Hex(url); }

// Accepts just the shape of a SHA-256 in lowercase hex; uppercase digits or a file extension make
// it false.
bool IsEntryName(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ShownURL(std::string_view url) { return shownURL(url).substr(0, 512); }

}  // namespace ztv::media
