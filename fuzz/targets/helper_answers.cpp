// What the privileged helpers print, read as the Wi-Fi, SSH and OS-update managers read it: the
// reader hands over only bounded lines without line breaks or NUL bytes and at most its field
// limit, no parsed value holds a separator of its line, and every record encodes to JSON that
// reads back.
#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "fuzz.hpp"
#include "helper/answer.hpp"
#include "osupdate/manager.hpp"
#include "sshaccess/sshaccess.hpp"
#include "wifi/wifi.hpp"

using namespace ztv;

namespace {

// True when s contains at least one of the characters in chars, not the whole of chars as a
// substring.
bool holds(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// The unqualified encode is looked up at instantiation through the namespaces of its arguments, so
// a record type passed here needs an overload reachable that way.
template <typename Record>
void encodesToJSON(const Record& record, const char* what) {
  json::Writer w;
  encode(w, record);
  fuzz::require(!w.failed() && json::parse(w.out()).has_value(), what);
}

void readerBounds(std::string_view text) {
  for (auto trim : {helper::LineTrim::none, helper::LineTrim::space}) {
    helper::forEachLine(text, trim, [](std::string_view line) {
      fuzz::require(line.size() <= helper::kAnswerLineLimit, "a line is within its limit");
      // The explicit length of 2 keeps the NUL in the set; built from the bare literal, the view
      // would end before it and only line feeds would be looked for.
      fuzz::require(!holds(line, std::string_view("\n\0", 2)), "a line holds no line feed and no NUL");
      fuzz::require(!line.ends_with('\r'), "a line has no trailing carriage return");
    });
  }
  helper::forEachFields(text, [](const helper::Fields& f) {
    fuzz::require(f.size >= 1 && f.size <= helper::kAnswerFieldLimit, "a line has one to the limit of fields");
    // Every field but the last is checked: with three fields, f[0] and f[1] must be free of tabs,
    // while a tab in f[2] passes. Writing i + 1 < f.size rather than i < f.size - 1 also avoids
    // wrapping round at size zero.
    for (std::size_t i = 0; i + 1 < f.size; ++i) fuzz::require(!holds(f[i], "\t"), "a field holds no tab");
  });
}

}  // namespace

// One input goes through every parser in turn, whichever helper it resembles, so each manager also
// meets text shaped for the others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  readerBounds(text);

  wifi::WifiStatus wifi = wifi::ParseStatus(text);
  fuzz::require(!holds(wifi.SSID, "\t\n") && !holds(wifi.State, "\t\n"), "a Wi-Fi status value holds no separator");
  // An implication: a status that is not connected passes with or without a name.
  fuzz::require(!wifi.Connected || !wifi.SSID.empty(), "connected means a network name");
  encodesToJSON(wifi, "a Wi-Fi status encodes");
  for (const auto& n : wifi::ParseScan(text)) {
    fuzz::require(!n.SSID.empty() && !holds(n.SSID, "\t\n"), "a scanned network has a name without separators");
    encodesToJSON(n, "a scanned network encodes");
  }

  sshaccess::AccessStatus ssh = sshaccess::ParseStatus(text);
  for (const auto& f : ssh.Features) fuzz::require(!f.empty() && !holds(f, ",\n"), "a feature is one non-empty word");
  for (const auto& k : ssh.PortalKeyList) {
    fuzz::require(!k.Fingerprint.empty() && !holds(k.Fingerprint, " \n"), "a portal key's fingerprint is one word");
    // Unlike the fingerprint, the type may be empty.
    fuzz::require(!holds(k.Type, " \n"), "a portal key's type is one word");
  }
  encodesToJSON(ssh, "an SSH status encodes");

  osupdate::UpdateStatus os = osupdate::ParseStatus(text);
  for (const auto& p : os.Packages) fuzz::require(!p.empty() && !holds(p, " \t\n"), "a package is one word");
  // Checked one way only: a pending count without any package names is accepted.
  fuzz::require(os.Packages.empty() || os.Pending != 0, "listed packages are pending");
  encodesToJSON(os, "an OS-update status encodes");
  return 0;
}
