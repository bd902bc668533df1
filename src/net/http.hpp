// One HTTP request through libcurl, bounded by a time-out and by the caller's context.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sink.hpp"

namespace ztv::net {

// Header fields of an answer in arrival order, names in lower case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;                  // sent when non-empty or when method is POST
  std::vector<std::string> headers;  // "Name: value"
  Duration timeout{};                // the whole request, body included
  std::size_t limit = 0;             // most body bytes kept; a longer body is cut without an error
  std::function<bool(long status)> wantBody;  // null: keep the body of every status
  // null: the body is kept in HttpResult::body. Otherwise each piece goes here as it arrives and
  // HttpResult::body stays empty; an error of the sink ends the request and is its error. A
  // caller that wants what arrived before an error reads it through a sink.
  ByteSink sink;
  std::string caFile;                // trusted besides the system store; empty: system store only
  std::string shownURL;              // the URL as error texts show it; empty: url without user, query and fragment
  bool direct = false;               // never through a proxy from the environment: the peer is on this machine
  bool pathAsIs = false;             // send the path as given, without removing "." and ".." segments
  // "Name: value" headers that only qualify the request (Range, If-Range, If-None-Match,
  // If-Modified-Since): they carry nothing of the caller's own, so unlike `headers` they go along
  // when a redirect leads to another origin.
  std::vector<std::string> conditions;
  // Called once with the status and headers of the final answer (not a redirect's), before any
  // of its body; an error ends the request and is its error.
  std::function<Done(long status, const HttpHeaders& headers)> onAnswer;
  // The transfer fails when fewer than stallBytes per second arrive for stallTime (both set).
  Duration stallTime{};
  long stallBytes = 0;
  // Sent as Accept-Encoding when set; an answer encoded all the same (gzip, deflate, br) is
  // decoded before the sink sees it, and its Content-Encoding stays among its headers.
  std::string acceptEncoding;
  // Called on every hop once its connection is made and before its request goes, with the
  // address and port connected to (the proxy's when one is used), this side's address and the
  // hop's URL; an error ends the request and is its error.
  std::function<Done(const std::string& ip, int port, const std::string& localIp, const std::string& url)> onConnect;
};

struct HttpResult {
  long status = 0;
  std::string body;
  HttpHeaders headers;  // of the final answer
};

// Redirects are followed (at most 10) by these rules (a redirect's own body is read and dropped,
// never kept or given to the sink): never from https to anything else; to
// another origin only for a request that carries nothing of its own (no body, no header), so an
// enrolment token or a credential never reaches a host it was not meant for (such a redirect is
// returned as its 3xx answer); 307 and 308 repeat the method and body, 301 to 303 turn a POST
// into a GET. A url or header holding control characters is refused before anything is sent.
// The error is a transport failure, the context's end (wrapped, so is() still finds it), a broken
// body or an error of the sink or onAnswer; an answer of any status is no error.
Result<HttpResult> httpDo(const Context& ctx, const HttpRequest& req);

// Whether s holds a byte below 0x20 or DEL: such a value cannot go into a request line or a
// header without changing the request around it.
bool hasControlCharacters(std::string_view s);

}  // namespace ztv::net
