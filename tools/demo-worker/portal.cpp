// The demo's stand-in for the web portal's pairing page: the QR code on the screen leads here,
// and one button claims the code.
#include <boost/url/parse_query.hpp>

#include "api.hpp"
#include "base/strings.hpp"

namespace ztv::demo {

namespace {
// Inserts title and inner as they are, so a caller must escape whatever came from a request before
// passing it in.
HttpResponse page(int status, std::string_view title, std::string_view inner) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
           "</title></head><body style=\"font-family:sans-serif;margin:3em\"><h1>" + std::string(title) + "</h1>" +
           std::string(inner) + "</body></html>\n";
  return r;
}

// A malformed body, a missing code field and a field without a value all come back as the empty
// string.
std::string formCode(std::string_view body) {
  auto q = boost::urls::parse_query(body);
  if (!q) return {};
  auto it = q->find("code");
  if (it == q->end() || !(*it).has_value) return {};
  return std::string((*it).value);
}
}  // namespace

// GET only shows the form with the code filled in; the claim needs the POST, so merely opening the
// link changes nothing.
HttpResponse Api::portal(const HttpRequest& req) {
  if (req.method == "GET") {
    // Escaped because it lands inside a quoted attribute, where a bare quote would end the value.
    const std::string code = escapeHTML(queryParam(req.target, "code"));
    return page(200, "Pair a screen",
                "<form method=\"post\" action=\"/displays/pair\"><p>Code: <input name=\"code\" value=\"" + code +
                    "\" autofocus></p><button type=\"submit\">Claim this screen</button></form>");
  }
  if (req.method != "POST") return errorAnswer(405, "method not allowed");
  const std::string code = formCode(req.body);
  auto id = claimCode(code);
  // Whatever the reason for the refusal, the status is 409 and the error text tells the cases
  // apart.
  if (!id) return page(409, "Not paired", "<p>" + escapeHTML(code) + ": " + escapeHTML(id.error().text()) + "</p>");
  return page(200, "Paired", "<p>The screen with code " + escapeHTML(code) + " is now device <code>" +
                                 escapeHTML(*id) + "</code>.</p>");
}

}  // namespace ztv::demo
