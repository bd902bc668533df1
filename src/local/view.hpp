// What the screen shows: the view record served at "/api/view", and the removal of website
// credentials from content configurations before they are served.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "state/records.hpp"

namespace ztv::local {

struct View {
  std::string Mode = "idle";  // "idle", "pairing" or "content"
  std::string Name;
  std::string Code;       // the pairing code while pairing
  std::string PortalURL;  // base URL of the web portal
  std::string QRURL;      // the URL in the QR image; set by Server::Set
  std::optional<state::Content> Content;
  std::string Source;
  state::Settings Settings;
  std::int64_t Version = 0;
  bool Online = false;
  std::string Identify;  // text of the identify box; empty hides it
  std::string Agent;
  std::string Model;
  std::string IP;
  Time At;  // when the view last changed; set by Server::Set
};

void encode(json::Writer& w, const View& v);

// The config with the "auth" member removed, at the top and in every object of "items"; keys are
// matched after unescaping and ignoring case, as the decoder matches them. A config that is not a
// JSON object, or has no such member and does not mention "auth", comes back unchanged.
json::Raw stripAuth(const json::Raw& config);

}  // namespace ztv::local
