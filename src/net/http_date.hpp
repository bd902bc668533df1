// HTTP date texts (Last-Modified, If-Modified-Since, Date).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ztv::net {

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::int64_t unixSeconds);
// Any of the three forms HTTP allows (IMF-fixdate, RFC 850, asctime); none when it is none of them.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

}  // namespace ztv::net
