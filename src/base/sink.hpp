// A consumer of bytes that arrive piece by piece, such as a download written to a file as it
// comes instead of being held in memory.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace ztv {

// Called with each piece in order; an error stops the stream and is handed back to its source.
using ByteSink = std::function<Done(std::string_view piece)>;

}  // namespace ztv
