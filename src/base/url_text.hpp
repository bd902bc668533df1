// An address as a log line or a status may show it, and as the screen may load it.
#pragma once

#include <string>
#include <string_view>

namespace ztv {

// url without its query, fragment and user information: links may be signed in their query or
// carry a password before the host.
std::string shownURL(std::string_view url);
// url without the user information before its host, read as the page's browser reads an address
// (tabs and line breaks ignored, any run of slashes or backslashes after "http:" or "https:",
// the last "@" of the authority). An address without any comes back byte for byte; the query
// stays, since a signed query is what lets the page load an address that is not cached yet.
std::string withoutUserinfo(std::string_view url);

}  // namespace ztv
