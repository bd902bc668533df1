// The plain HTTP request and response records between the HTTP server and its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace ztv::local {

struct HttpRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A range of an open file sent as a body, read piece by piece while it is written, so a large
// file is never held in memory. Owns the descriptor.
struct FileBody {
  FileBody(Fd fd, std::uint64_t offset, std::uint64_t length) : fd(std::move(fd)), offset(offset), length(length) {}
  const Fd fd;
  const std::uint64_t offset, length;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<const FileBody> file;  // when set, the body instead of `body`
  // When set, the body instead of `body`: bytes prepared once, in pieces that lie where they
  // were made, and sent to every asker without a copy. The owner keeps the bytes alive.
  std::shared_ptr<const std::vector<std::string_view>> shared;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// The value of the first header of that name (compared ignoring case), or empty.
std::string_view header(const HttpRequest& r, std::string_view name);
std::string_view header(const HttpResponse& r, std::string_view name);
// The bytes of an answer's body, shared or its own (a file's are read while sent).
std::string bodyBytes(const HttpResponse& r);

// Whether a request with this Host header (empty when absent) may be answered. Only IP literals
// and "localhost" name this server: any other name means a page under a foreign domain whose DNS
// now points here (DNS rebinding), and such a page must not read the view.
bool hostAllowed(std::string_view host);

}  // namespace ztv::local
