// Rendering of a text as a QR code (error-correction level M) into a square PNG image.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ztv::local {

// A PNG of size × size pixels: black modules on white, with a quiet zone of at least four
// modules. An error when the text does not fit a QR code or the image does not fit the size.
Result<std::string> qrPNG(std::string_view text, int size);

}  // namespace ztv::local
