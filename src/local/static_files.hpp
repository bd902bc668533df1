// The embedded web folder served as static files: content types, conditional and range answers,
// and a listing of the folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// What conditional and range answers need to know of one file.
struct FileFacts {
  std::uint64_t size = 0;
  std::string type;
  std::optional<std::int64_t> modUnix;  // its Last-Modified time, when known
  std::string etag;                     // its entity tag as a server gave it, quotes included; may be empty
};
// Fills the body of r with the bytes [first, first + length) of the file.
using FillBody = std::function<void(HttpResponse& r, std::uint64_t first, std::uint64_t length)>;
// The answer to a GET or HEAD of one file: 304 for a matching If-None-Match or If-Modified-Since,
// 206 for one satisfiable range (while If-Range, if any, names this very file), 416 for a range
// outside it, else 200 with the whole file.
HttpResponse answerFile(const HttpRequest& req, const FileFacts& file, const FillBody& fill);

// The common response of every route that is not there: 404 "404 page not found\n".
HttpResponse notFound();
// Whether the request's If-None-Match names this entity tag (or is "*").
bool noneMatchNames(const HttpRequest& req, std::string_view etag);

}  // namespace ztv::local
