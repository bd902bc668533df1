// Encoding of the view and stripping of website credentials from content configurations.
#include "local/view.hpp"

#include <algorithm>

#include "base/json_tree.hpp"
#include "base/json_write.hpp"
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
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    if (equalIgnoringCase(text.substr(i, 4), "auth")) return true;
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

}  // namespace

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
