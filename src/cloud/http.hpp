// One HTTP request through libcurl, bounded by a time-out and by the caller's context.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ztv::cloud {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;                  // sent when non-empty or when method is POST
  std::vector<std::string> headers;  // "Name: value"
  Duration timeout{};                // the whole request, body included
  std::size_t limit = 0;             // most body bytes kept; a longer body is cut without an error
  std::function<bool(long status)> wantBody;  // null: keep the body of every status
  std::string caFile;                // trusted besides the system store; empty: system store only
  std::string shownURL;              // the URL as error texts show it; empty: url without user, query and fragment
};

struct HttpResult {
  long status = 0;   // 0 when no answer arrived
  std::string body;  // what was read, also when err is set
  Error err;         // transport failure, cancellation or a broken body
};

HttpResult httpDo(const Context& ctx, const HttpRequest& req);

}  // namespace ztv::cloud
