// A consumer of bytes that arrive piece by piece, such as a download written to a file as it
// comes instead of being held in memory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ztv {

// Called with each piece in order; an error stops the stream and is handed back to its source.
using ByteSink = std::function<Done(std::string_view piece)>;

// A sink that keeps every piece in one text, for small bodies a caller wants whole.
inline ByteSink appendTo(std::string& text) {
  return [&text](std::string_view piece) {
    text.append(piece);
    return Done{};
  };
}

}  // namespace ztv
