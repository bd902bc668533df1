// Encoding of the view and stripping of website credentials from content configurations.
#include "local/view.hpp"

#include <algorithm>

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

void dropAuth(json::Node& object) {
  std::erase_if(object.members, [](const auto& m) { return m.first == "auth"; });
}

}  // namespace

json::Raw stripAuth(const json::Raw& config) {
  // Cheap test first: most configs carry no credentials and are served exactly as stored.
  if (config.text.find("\"auth\"") == std::string::npos) return config;
  auto parsed = json::parse(config.text);
  if (!parsed || parsed->kind != json::Kind::Object) return config;
  json::Node obj = std::move(*parsed);
  dropAuth(obj);
  for (auto& [key, value] : obj.members) {
    if (key != "items" || value.kind != json::Kind::Array) continue;
    for (auto& item : value.items) {
      if (item.kind == json::Kind::Object) dropAuth(item);
    }
  }
  json::Writer w;
  json::writeSorted(w, obj);
  if (w.failed()) return config;
  return json::Raw{w.take()};
}

}  // namespace ztv::local
