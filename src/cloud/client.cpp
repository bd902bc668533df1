// The control-plane client's plain HTTP calls: pairing start and poll, and downloads.
#include "cloud/client.hpp"

#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "base/strings.hpp"
#include "net/http.hpp"

namespace ztv::cloud {

const Error ErrPairingCodeExpired("pairing code expired");
const Error ErrDeviceTokenRejected("device token rejected");
const Error ErrUnpaired("unpaired by the control plane");

namespace {

// Answers are small records; a larger body is cut and then fails to decode.
constexpr std::size_t kMaxAnswer = 1 << 20;

Error statusError(std::string_view what, long status) {
  return Error(std::string(what) + ": HTTP " + std::to_string(status));
}

// The poll token goes into the path as the control plane gave it: tokens are base64 texts whose
// "+", "/" and "=" must reach the server unchanged. Only what cannot stand in a request target
// is escaped: control characters, space, "?" and "#" (which would start a query or a fragment)
// and bytes beyond ASCII.
std::string pollSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7f && c != '?' && c != '#') {
      out += c;
      continue;
    }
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

Result<wire::PairingStart> Client::StartPairing(const Context& ctx, const wire::Hardware& hw,
                                                const std::string& enrollToken, const std::string& displayName,
                                                const std::string& groupID) {
  json::Writer w;
  w.beginObject()
      .field("agent_version", agent_)
      .field("display_name", displayName)
      .field("enroll_token", enrollToken)
      .field("group_id", groupID)
      .key("hardware");
  encode(w, hw);
  w.endObject();

  net::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/agent/v1/pair";
  req.body = w.take();
  req.headers = {"Content-Type: application/json", "Expect:"};
  req.timeout = opts_.requestTimeout;
  req.limit = kMaxAnswer;
  req.wantBody = [](long status) { return status == 200 || status == 201; };
  req.caFile = opts_.caFile;
  auto answer = net::httpDo(ctx, req);
  if (!answer) return fail(answer.error());
  const net::HttpResult& res = *answer;
  if (res.status != 200 && res.status != 201) return fail(statusError("pair", res.status));
  auto ps = decodeAnswer<wire::PairingStart>(res.body);
  if (!ps) return fail(ps.error());
  // The poll token goes into a request line: one with control characters is not a token.
  if (net::hasControlCharacters(ps->PollToken)) return fail(Error("pair: poll token holds control characters"));
  if (ps->PollInterval <= 0) ps->PollInterval = 3;
  return ps;
}

Result<Client::Poll> Client::PollPairing(const Context& ctx, const std::string& pollToken) {
  net::HttpRequest req;
  req.url = baseURL_ + "/agent/v1/pair/" + pollSegment(pollToken);
  req.pathAsIs = true;
  // Whoever holds the poll token can collect the device token once the code is claimed.
  req.shownURL = baseURL_ + "/agent/v1/pair/REDACTED";
  req.timeout = opts_.requestTimeout;
  req.limit = kMaxAnswer;
  req.wantBody = [](long status) { return status == 200; };
  req.caFile = opts_.caFile;
  auto answer = net::httpDo(ctx, req);
  if (!answer) return fail(answer.error());
  const net::HttpResult& res = *answer;
  switch (res.status) {
    case 200: {
      auto claim = decodeAnswer<wire::ClaimAnswer>(res.body);
      if (!claim) return fail(claim.error());
      // The device token goes into the session's Authorization header; a line break in it would
      // add headers of the control plane's choosing to every handshake.
      if (net::hasControlCharacters(claim->DeviceToken)) return fail(Error("poll: device token holds control characters"));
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

Done Client::DownloadTo(const Context& ctx, const std::string& url, std::size_t limit, const ByteSink& sink) {
  net::HttpRequest req;
  req.url = url;
  req.timeout = opts_.downloadTimeout;
  req.limit = limit;
  req.wantBody = [](long status) { return status == 200; };
  req.sink = sink;
  req.caFile = opts_.caFile;
  auto answer = net::httpDo(ctx, req);
  if (!answer) return fail(answer.error());
  const net::HttpResult& res = *answer;
  if (res.status != 200) return fail(statusError("download", res.status));
  return {};
}

Result<net::HttpResult> Client::Transfer(const Context& ctx, const net::HttpRequest& req) {
  net::HttpRequest own = req;
  if (own.timeout == Duration::zero()) own.timeout = opts_.downloadTimeout;
  if (own.caFile.empty()) own.caFile = opts_.caFile;
  return net::httpDo(ctx, own);
}

}  // namespace ztv::cloud
