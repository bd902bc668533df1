// HTTP dates in the C locale, whatever the process locale is.
#include "local/http_date.hpp"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace ztv::local {

// Converts between Unix seconds and HTTP date text in UTC. Both directions set the classic locale
// on their stream, which keeps day and month names English. parseHTTPDate tries three forms in
// turn, the first being the one written here.
std::string formatHTTPDate(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << std::put_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  return os.str();
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %d %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::istringstream is{std::string(text)};
    is.imbue(std::locale::classic());
    // Stream and tm are new for each form, so a failed try leaves no half-set fields behind.
    std::tm tm{};
    is >> std::get_time(&tm, form);
    if (is.fail()) continue;
    // Nothing may follow the date.
    if (is.peek() != std::char_traits<char>::eof()) continue;
    return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace ztv::local
