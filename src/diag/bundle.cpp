// The layout of the bundle: header lines, titled sections with their size cap, the bundle cap.
#include <string>

#include "base/utf8.hpp"
#include "diag/diag.hpp"

namespace ztv::diag {

std::string section(std::string_view title, std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  std::string out = "\n== ";
  out += title;
  out += " ==\n";
  // The newest lines of a long output are the ones that explain a fault. The cut keeps whole
  // characters, so the bundle does not begin a section with the tail of one.
  if (body.size() > kSectionLimit) {
    out += "\xE2\x80\xA6 (truncated)\n";
    body = utf8Tail(body, kSectionLimit);
  }
  out += body;
  out += '\n';
  return out;
}

std::string limitBundle(std::string text) {
  if (text.size() <= kBundleLimit) return text;
  text.resize(utf8Head(text, kBundleLimit).size());
  text += "\n\xE2\x80\xA6 (bundle truncated)\n";
  return text;
}

std::string formatUptime(Duration d) {
  using namespace std::chrono;
  auto total = duration_cast<seconds>(d + milliseconds(500)).count();
  if (d < Duration(0)) total = 0;
  auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

}  // namespace ztv::diag
