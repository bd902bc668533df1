// The control-plane client's plain HTTP calls: pairing start and poll, and downloads.
#include "cloud/client.hpp"

#include "base/strings.hpp"
#include "cloud/http.hpp"

namespace ztv::cloud {

namespace {

// Answers are small records; a larger body is cut and then fails to decode.
constexpr std::size_t kMaxAnswer = 1 << 20;

Error statusError(std::string_view what, long status) {
  return Error(std::string(what) + ": HTTP " + std::to_string(status));
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The poll token comes from the control plane; escaped, it stays one path segment and cannot
// add segments, a query or a fragment to the request.
std::string pathSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  bool dotsOnly = s == "." || s == "..";
  std::string out;
  for (char c : s) {
    if (unreserved(c) && !dotsOnly) {
      out += c;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

template <typename T>
Result<T> decodeAnswer(const std::string& body) {
  auto node = json::parseFirst(body);
  if (!node) return fail(node.error());
  T v{};
  if (auto st = decode(*node, v); !st) return fail(st.error());
  return v;
}

}  // namespace

Client::Client(std::string baseURL, std::string agentVersion, Logger log, ClientOptions opts)
    : baseURL_(trimRight(baseURL, '/')), agent_(std::move(agentVersion)), log_(std::move(log)), opts_(std::move(opts)) {}

const std::string& Client::BaseURL() const { return baseURL_; }

std::string sessionURL(std::string_view baseURL) {
  std::string url(baseURL);
  if (url.starts_with("https://")) url.replace(0, 5, "wss");
  else if (url.starts_with("http://")) url.replace(0, 4, "ws");
  return url + "/agent/v1/connect";
}

Result<PairingStart> Client::StartPairing(const Context& ctx, const Hardware& hw, const std::string& enrollToken,
                                          const std::string& displayName, const std::string& groupID) {
  json::Writer w;
  w.beginObject()
      .field("agent_version", agent_)
      .field("display_name", displayName)
      .field("enroll_token", enrollToken)
      .field("group_id", groupID)
      .key("hardware");
  encode(w, hw);
  w.endObject();

  HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/agent/v1/pair";
  req.body = w.take();
  req.headers = {"Content-Type: application/json", "Expect:"};
  req.timeout = opts_.requestTimeout;
  req.limit = kMaxAnswer;
  req.wantBody = [](long status) { return status == 200 || status == 201; };
  req.caFile = opts_.caFile;
  HttpResult res = httpDo(ctx, req);
  if (res.err) return fail(res.err);
  if (res.status != 200 && res.status != 201) return fail(statusError("pair", res.status));
  auto ps = decodeAnswer<PairingStart>(res.body);
  if (!ps) return fail(ps.error());
  if (ps->PollInterval <= 0) ps->PollInterval = 3;
  return ps;
}

Result<Client::Poll> Client::PollPairing(const Context& ctx, const std::string& pollToken) {
  HttpRequest req;
  req.url = baseURL_ + "/agent/v1/pair/" + pathSegment(pollToken);
  // Whoever holds the poll token can collect the device token once the code is claimed.
  req.shownURL = baseURL_ + "/agent/v1/pair/REDACTED";
  req.timeout = opts_.requestTimeout;
  req.limit = kMaxAnswer;
  req.wantBody = [](long status) { return status == 200; };
  req.caFile = opts_.caFile;
  HttpResult res = httpDo(ctx, req);
  if (res.err) return fail(res.err);
  switch (res.status) {
    case 200: {
      auto claim = decodeAnswer<ClaimAnswer>(res.body);
      if (!claim) return fail(claim.error());
      return Poll{claim->DeviceID, claim->DeviceToken, true};
    }
    case 202:
      return Poll{};
    case 404:
    case 410:
      return fail(ErrPairingCodeExpired);
    default:
      return fail(statusError("poll", res.status));
  }
}

std::pair<std::string, Error> Client::Download(const Context& ctx, const std::string& url, std::size_t limit) {
  HttpRequest req;
  req.url = url;
  req.timeout = opts_.downloadTimeout;
  req.limit = limit;
  req.wantBody = [](long status) { return status == 200; };
  req.caFile = opts_.caFile;
  HttpResult res = httpDo(ctx, req);
  if (res.err) return {std::move(res.body), res.err};
  if (res.status != 200) return {std::string(), statusError("download", res.status)};
  return {std::move(res.body), Error()};
}

}  // namespace ztv::cloud
