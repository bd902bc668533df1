// Encoding of the view and stripping of website credentials from content configurations.
#include "local/view.hpp"

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"

namespace ztv::local {

void encode(json::Writer& w, const View& v) {
  w.beginObject();
  w.field("mode", v.Mode);
  w.field("name", v.Name);
  w.fieldOmit("code", v.Code);
  w.fieldOmit("portal_url", v.PortalURL);
  w.fieldOmit("qr_url", v.QRURL);
  if (v.Content) {
    w.key("content");
    state::encode(w, *v.Content);
  }
  w.fieldOmit("source", v.Source);
  w.key("settings");
  state::encode(w, v.Settings);
  w.field("version", v.Version);
  w.field("online", v.Online);
  w.fieldOmit("identify", v.Identify);
  w.field("agent", v.Agent);
  w.field("model", v.Model);
  w.fieldOmit("ip", v.IP);
  w.field("at", v.At);
  w.endObject();
}

namespace {

// Keys are compared as the decoder compares them, after unescaping and ignoring letter case:
// whatever spelling the player would take credentials from must not be served.
bool isAuth(std::string_view key) { return json::keyMatches(key, "auth"); }

// Whether a key "auth" could hide in the text: spelled out in any letter case, or behind an
// escape. Most configs have neither and are served as stored without being read.
bool mayHoldAuth(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return true;
  auto is = [&](size_t i, char lower) { return (text[i] | 0x20) == lower; };  // exact for letters
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    if (is(i, 'a') && is(i + 1, 'u') && is(i + 2, 't') && is(i + 3, 'h')) return true;
  }
  return false;
}

// Writes object sorted without its "auth" members, counting those left out; at the top level the
// objects of "items" lose theirs too.
void writeWithoutAuth(json::Writer& w, const json::Node& object, size_t& dropped, bool top) {
  for (const auto& member : object.members) dropped += isAuth(member.first) ? 1 : 0;
  json::writeSortedMembers(w, object, [&](std::string_view key, const json::Node& value) {
    if (isAuth(key)) return;
    w.key(key);
    if (!top || !json::keyMatches(key, "items") || value.kind != json::Kind::Array) return json::writeSorted(w, value);
    w.beginArray();
    for (const auto& item : value.items) {
      if (item.kind == json::Kind::Object) writeWithoutAuth(w, item, dropped, false);
      else json::writeSorted(w, item);
    }
    w.endArray();
  });
}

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

json::Raw stripAuth(const json::Raw& config) {
  if (!mayHoldAuth(config.text())) return config;
  auto parsed = config.read();
  if (!parsed || parsed->kind != json::Kind::Object) return config;
  size_t dropped = 0;
  json::Writer w;
  w.reserve(config.text().size());
  writeWithoutAuth(w, *parsed, dropped, true);
  // A config that mentions the quoted word is re-encoded even when nothing was removed.
  if (dropped == 0 && config.text().find("\"auth\"") == std::string::npos) return config;
  if (w.failed()) return config;
  return json::Raw::written(w.take());
}

}  // namespace ztv::local
