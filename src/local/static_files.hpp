// The embedded web folder served as static files: content types, conditional and range answers,
// and a listing of the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "local/http.hpp"

namespace ztv::local {

// Answers a GET or HEAD for `path`, the part of the request path after "/static/"
// (still percent-encoded); an empty path lists the folder.
HttpResponse serveStatic(const HttpRequest& req, std::string_view path);

// Content type from a file name's extension, "application/octet-stream" when unknown.
std::string_view contentType(std::string_view name);

// A single byte range [first, last] of a Range header value for a body of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
};
enum class RangeAnswer { Whole, Partial, Unsatisfiable };
// Whole when the header is absent, malformed or asks for several ranges (which a server may
// ignore); Partial with `out` set; Unsatisfiable when no asked byte lies inside the body.
RangeAnswer parseRange(std::string_view value, std::uint64_t size, ByteRange& out);

// The common response of every route that is not there: 404 "404 page not found\n".
HttpResponse notFound();

}  // namespace ztv::local
