// An address as a log line or a status may show it.
#pragma once

#include <string>
#include <string_view>

namespace ztv {

// url without its query, fragment and user information: links may be signed in their query or
// carry a password before the host.
std::string shownURL(std::string_view url);

}  // namespace ztv
