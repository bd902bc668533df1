// Standard base64 with padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ztv {

std::string base64Encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space.
Result<std::string> base64Decode(std::string_view text);

}  // namespace ztv
