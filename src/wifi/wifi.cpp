// The Wi-Fi manager: checks, helper calls, the parsers of the helper's tab-separated answers and
// the sample answers of development mode.
#include "wifi/wifi.hpp"


#include "base/json_table.hpp"
#include "base/process_helper.hpp"
#include "base/strings.hpp"
#include "helper/answer.hpp"

namespace ztv::wifi {

using namespace std::chrono_literals;

namespace {

// A value in double quotes with special characters escaped, as error texts show user input.
std::string quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and the
  // shift below would index before the digit table.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Works byte by byte, so a UTF-8 letter is escaped in pieces: the two bytes C3 A9 become
        // \xc3\xa9.
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

namespace {

// The strings are the JSON names, bound to members by pointer, so renaming a member does not
// change the output but editing a string does.
constexpr auto kNetwork = json::table(json::field("ssid", &Network::SSID), json::field("signal", &Network::Signal),
                                      json::field("security", &Network::Security), json::field("band", &Network::Band),
                                      json::field("in_use", &Network::InUse));
constexpr auto kStatus =
    json::table(json::field("connected", &WifiStatus::Connected), json::fieldOmit("ssid", &WifiStatus::SSID),
                json::fieldOmit("ip", &WifiStatus::IP), json::fieldOmit("rssi_dbm", &WifiStatus::RSSI),
                json::fieldOmit("state", &WifiStatus::State), json::field("ethernet", &WifiStatus::Ethernet));

}  // namespace

void encode(json::Writer& w, const Network& n) { json::encodeRecord(w, n, kNetwork); }
void encode(json::Writer& w, const WifiStatus& s) { json::encodeRecord(w, s, kStatus); }

void encodeNetworks(json::Writer& w, const std::vector<Network>& networks) {
  // An empty list is written as null, not as an empty array, so a reader has to accept both forms.
  if (networks.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& n : networks) encode(w, n);
  w.endArray();
}

bool ValidSSID(std::string_view s) {
  // The limit counts bytes, not characters: eleven three-byte characters make 33 and are refused.
  // The explicit length 3 keeps the NUL in the searched set, which a plain literal would end at.
  return !s.empty() && s.size() <= 32 && s.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// A line break would split the key's one line on the helper's standard input.
bool ValidPSK(std::string_view s) {
  // Empty stands for an open network and passes; otherwise 7 bytes are too few, 8 and 63 pass, and
  // 64 are too many.
  return s.empty() ||
         (s.size() >= 8 && s.size() <= 63 && s.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos);
}

// Folds the answer's lines into one status. Lines of another kind are ignored, and without a wifi
// line the Wi-Fi fields keep their defaults.
WifiStatus ParseStatus(std::string_view text) {
  WifiStatus st;
  helper::forEachFields(text, [&](const helper::Fields& f) {
    if (f.size < 2) return;
    if (f[0] == "wifi") {
      st.State = f[1];
      // Trailing fields are optional, so a bare "wifi, disconnected" line sets the state alone.
      if (f.size > 2) st.SSID = f[2];
      if (f.size > 3) st.IP = f[3];
      if (f.size > 4) st.RSSI = integerOrZero(f[4]);
      // Needs the name as well as the state. The prefix test accepts longer texts that begin with
      // the word, while "disconnected" does not match.
      st.Connected = st.State.starts_with("connected") && !st.SSID.empty();
    } else if (f[0] == "ethernet") {
      st.Ethernet = f[1].starts_with("connected");
    }
  });
  return st;
}

std::vector<Network> ParseScan(std::string_view text) {
  std::vector<Network> out;
  helper::forEachFields(text, [&](const helper::Fields& f) {
    // Lines with fewer than four fields are dropped, and so are networks without a name, which
    // Connect would refuse anyway.
    if (f.size < 4 || f[0].empty()) return;
    // The fifth field is optional, and only an exact "1" means in use. The sample line for Office
    // gives signal 82, security WPA2, band "5" and not in use.
    out.push_back(Network{.SSID = std::string(f[0]), .Signal = integerOrZero(f[1]), .Security = std::string(f[2]),
                          .Band = std::string(f[3]), .InUse = f.size > 4 && f[4] == "1"});
  });
  return out;
}

namespace {

// The Wi-Fi helper of development mode: sample networks, a join that always works, and the
// helper's own answer lines.
Result<std::string> pretendWifi(const Logger& log, const HelperCall& call) {
  // The verb comes first and its arguments follow; at() throws on a missing one instead of reading
  // past the end.
  const std::string& verb = call.args.at(0);
  if (verb == "scan") return std::string("Office\t82\tWPA2\t5\t0\nGuest\t61\tWPA2\t2.4\t0\nOpenCafe\t40\topen\t2.4\t0\n");
  if (verb == "connect") {
    const std::string& ssid = call.args.at(1);
    // Connect adds a third argument only for a hidden network, so the count is enough to tell.
    log.info("dev: would join wifi", {{"ssid", ssid}, {"hidden", call.args.size() > 2}});
    // ParseStatus turns this line into a connected status with the requested name and an RSSI of
    // -52.
    return "wifi\tconnected\t" + ssid + "\t192.0.2.10\t-52\n";
  }
  if (verb == "forget") log.info("dev: would forget wifi", {{"ssid", call.args.at(1)}});
  if (verb == "country") log.info("dev: would set wifi country", {{"country", call.args.at(1)}});
  if (verb == "status") return std::string("wifi\tdisconnected\nethernet\tconnected\n");
  // Forget and country end here after logging: an empty answer that counts as success.
  return std::string();
}

}  // namespace

Manager::Manager(std::shared_ptr<Helpers> calls, Logger log, Context stop, std::string cmd)
    : Cmd(std::move(cmd)), Log(std::move(log)), helpers(calls) {
  // The callback copies the member Log, since the parameter has been moved from by now, and holds
  // no pointer to the manager. Cmd is read from the member for the same reason.
  calls->pretend(Cmd, [log = Log](const Context&, const HelperCall& call) { return pretendWifi(log, call); });
  probe = probe::helperProbe("wifi helper", helpers, helper::kWifiUsable, Cmd, 30s, 60s, Log, std::move(stop));
}

bool Manager::Capable() { return probe->Value(); }

// The one way to the helper for all operations below. The secret travels apart from the arguments,
// and Cmd is added here so that callers cannot forget it.
Result<std::string> Manager::call(const Context& ctx, const HelperVerb& row, std::vector<std::string> args,
                                  std::optional<std::string> secret) const {
  return helpers->call(ctx, HelperCall::of(row, std::move(args), std::move(secret), Cmd));
}

// An answer without usable lines is a success with an empty list; only a failed call is an error.
Result<std::vector<Network>> Manager::Scan(const Context& ctx) {
  auto out = call(ctx, helper::kWifiScan);
  if (!out) return fail(out.error());
  return ParseScan(*out);
}

Result<WifiStatus> Manager::Connect(const Context& ctx, const std::string& ssid, const std::string& psk, bool hidden) {
  // Both checks come before the call, so a refused name or password never reaches the helper.
  if (!ValidSSID(ssid)) return fail("ssid must be 1 to 32 characters");
  if (!ValidPSK(psk)) return fail("password must be 8 to 63 characters (or empty for an open network)");
  std::vector<std::string> args{ssid};
  if (hidden) args.emplace_back("hidden");
  // An open network still gets its (empty) line, so the helper never waits for input.
  auto out = call(ctx, helper::kWifiConnect, std::move(args), psk);
  if (!out) return fail(out.error());
  // A successful call does not prove a join: the caller must look at Connected, which stays false
  // unless the answer holds a connected wifi line with a name.
  return ParseStatus(*out);
}

Done Manager::Forget(const Context& ctx, const std::string& ssid) {
  if (!ValidSSID(ssid)) return fail("ssid must be 1 to 32 characters");
  // Only success or failure matters here; the helper's text is dropped.
  if (auto out = call(ctx, helper::kWifiForget, {ssid}); !out) return fail(out.error());
  return {};
}

Result<WifiStatus> Manager::Status(const Context& ctx) {
  auto out = call(ctx, helper::kWifiStatus);
  if (!out) return fail(out.error());
  return ParseStatus(*out);
}

Done Manager::SetCountry(const Context& ctx, const std::string& country) {
  // Normalised before the length check, so " de " is sent as DE, and the error shows the
  // normalised text: "usa" is reported as "USA".
  std::string code = toUpper(trimSpace(country));
  if (code.size() != 2) return fail("invalid country code " + quoted(code));
  if (auto out = call(ctx, helper::kWifiCountry, {code}); !out) return fail(out.error());
  return {};
}

}  // namespace ztv::wifi
