// HTTP dates in the C locale, whatever the process locale is.
#include "net/http_date.hpp"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace ztv::net {

// Written out by hand: every answer of the local server carries one, and a stream with its
// locale costs more than the rest of a small answer.
std::string formatHTTPDate(std::int64_t unixSeconds) {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char out[64];
  int n = std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n > 0 ? std::string(out, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %d %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::istringstream is{std::string(text)};
    is.imbue(std::locale::classic());
    std::tm tm{};
    is >> std::get_time(&tm, form);
    if (is.fail()) continue;
    // Nothing may follow the date.
    if (is.peek() != std::char_traits<char>::eof()) continue;
    return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace ztv::net
