// Static-file answers for the embedded pages, as a plain file server gives them.
#include "local/static_files.hpp"

#include "base/strings.hpp"

#include <algorithm>
#include <string>

#include "local/assets.hpp"
#include "net/http_date.hpp"

namespace ztv::local {

namespace {

// Turns a request and a path into a complete HTTP response for an embedded asset, or into a
// listing when the path is empty. The path is percent-decoded and looked up, and the match is
// reduced to a few facts: size, type, time and tag. The conditional headers are settled from those
// facts first, then the range, and only then does a callback copy the bytes needed, so the
// decision logic never touches the storage. Nothing is kept between requests.
struct Type {
  std::string_view ext, type;
};
// No extension here is a suffix of another ("a.html" does not end with ".htm"), so the order of
// the rows does not affect the lookup.
constexpr Type kTypes[] = {
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},          {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},              {".png", "image/png"},
    {".jpg", "image/jpeg"},                 {".ico", "image/x-icon"},
};

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". One bad escape rejects the whole
// path.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 fails it before s[i + 2] is read.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}


HttpResponse listing() {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& a : assets()) {
    std::string name = escapeHTML(a.name);
    body += "<a href=\"" + name + "\">" + name + "</a>\n";
  }
  body += "</pre>\n";
  return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

// If-None-Match decides when given; otherwise If-Modified-Since, which applies to whole seconds,
// the resolution of HTTP dates.
bool notModified(const HttpRequest& req, const FileFacts& f) {
  if (!header(req, "If-None-Match").empty()) return noneMatchNames(req, f.etag);
  if (!f.modUnix) return false;
  auto since = net::parseHTTPDate(header(req, "If-Modified-Since"));
  return since && *f.modUnix <= *since;
}

// If-Range honours the range only while the client's validator names this very file: our strong
// entity tag, or a date equal to our Last-Modified.
bool rangeApplies(const HttpRequest& req, const FileFacts& f) {
  auto ifRange = trimSpace(header(req, "If-Range"));
  if (ifRange.empty()) return true;
  if (ifRange.starts_with("\"") || ifRange.starts_with("W/")) return !f.etag.empty() && ifRange == f.etag && !ifRange.starts_with("W/");
  auto at = net::parseHTTPDate(ifRange);
  return at && f.modUnix && *at == *f.modUnix;
}

// The tag is left empty, so If-None-Match and a tag in If-Range never match here; only the
// modification time can validate an asset. The lambda may hold the asset by reference because
// answerFile calls it before returning.
HttpResponse serveFile(const HttpRequest& req, const Asset& a) {
  FileFacts f{a.data.size(), std::string(contentType(a.name)), a.modUnix, {}};
  return answerFile(req, f, [&a](HttpResponse& r, std::uint64_t first, std::uint64_t length) {
    r.body = std::string(a.data.substr(first, length));
  });
}

}  // namespace

std::string_view contentType(std::string_view name) {
  for (const auto& t : kTypes) {
    // The strict size test demands something before the dot, so a file named just ".html" gets the
    // fallback type.
    if (name.size() > t.ext.size() && name.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

// Writes to out only for Partial. Text that cannot be understood yields Whole, while a well-formed
// range that misses the body yields Unsatisfiable.
RangeAnswer parseRange(std::string_view value, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return RangeAnswer::Whole;
  value.remove_prefix(kUnit.size());
  if (value.find(',') != std::string_view::npos) return RangeAnswer::Whole;
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Whole;
  auto firstText = value.substr(0, dash), lastText = value.substr(dash + 1);
  if (firstText.empty()) {  // "-n": the last n bytes
    auto n = unsignedNumber(lastText);
    if (!n) return RangeAnswer::Whole;
    if (*n == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    // For size 100, "-10" gives 90 to 99. Asking for 500 would wrap the unsigned subtraction, so
    // it starts at 0 instead.
    out = {*n >= size ? 0 : size - *n, size - 1};
    return RangeAnswer::Partial;
  }
  auto first = unsignedNumber(firstText);
  if (!first) return RangeAnswer::Whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto l = unsignedNumber(lastText);
    // Compared before clipping: "100-150" of 100 bytes must stay in order here and fail below as
    // Unsatisfiable, whereas a last clipped to 99 would make it look reversed.
    if (!l || *l < *first) return RangeAnswer::Whole;
    last = std::min(*l, last);
  }
  // This also catches an empty body, where every first is >= 0, so the placeholder last of 0 never
  // gets out.
  if (*first >= size) return RangeAnswer::Unsatisfiable;
  out = {*first, last};
  return RangeAnswer::Partial;
}

HttpResponse answerFile(const HttpRequest& req, const FileFacts& f, const FillBody& fill) {
  std::vector<std::pair<std::string, std::string>> validators;
  if (f.modUnix) validators.emplace_back("Last-Modified", net::formatHTTPDate(*f.modUnix));
  if (!f.etag.empty()) validators.emplace_back("ETag", f.etag);
  // Returns before fill is called, so an unchanged file costs no body copy.
  if (notModified(req, f)) return {304, validators, {}, {}};
  HttpResponse r{200, {{"Content-Type", f.type}}, {}, {}};
  r.headers.insert(r.headers.end(), validators.begin(), validators.end());
  r.headers.emplace_back("Accept-Ranges", "bytes");
  auto rangeHeader = header(req, "Range");
  ByteRange br{0, f.size == 0 ? 0 : f.size - 1};
  // A stale If-Range drops the range and sends the whole file, so a client cannot join parts of
  // two versions.
  RangeAnswer answer = rangeHeader.empty() || !rangeApplies(req, f) ? RangeAnswer::Whole : parseRange(rangeHeader, f.size, br);
  std::string size = std::to_string(f.size);
  switch (answer) {
    case RangeAnswer::Whole:
      fill(r, 0, f.size);
      return r;
    case RangeAnswer::Unsatisfiable:
      return {416, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Range", "bytes */" + size}},
              "invalid range: failed to overlap\n", {}};
    case RangeAnswer::Partial:
      break;
  }
  r.status = 206;
  r.headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + size);
  // Both ends are inclusive, hence the + 1: 90 to 99 is 10 bytes. Status and headers are already
  // set when fill runs.
  fill(r, br.first, br.last - br.first + 1);
  return r;
}

HttpResponse notFound() {
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          "404 page not found\n"};
}

HttpResponse serveStatic(const HttpRequest& req, std::string_view path) {
  if (path.empty()) return listing();
  auto name = unescape(path);
  if (!name) return notFound();
  const Asset* a = findAsset(*name);
  if (!a) return notFound();
  return serveFile(req, *a);
}

bool noneMatchNames(const HttpRequest& req, std::string_view etag) {
  auto none = header(req, "If-None-Match");
  // The tag includes its quotes, so a plain search finds it inside a list and also behind a W/
  // prefix.
  return !none.empty() && !etag.empty() && (trimSpace(none) == "*" || none.find(etag) != std::string_view::npos);
}

}  // namespace ztv::local
