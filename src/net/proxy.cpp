// Proxy selection from the environment, after curl's rules (lib/url.c and lib/noproxy.c of
// curl 7.88, the version beside us on the screen).
#include "net/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/strings.hpp"

namespace ztv::net {

namespace {

std::string firstSet(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = env(n);
    if (!v.empty()) return v;
  }
  return {};
}

std::string stripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// host inside the network "address/bits".
bool inRange(const boost::asio::ip::address& host, std::string_view range) {
  auto slash = range.find('/');
  boost::system::error_code ec;
  auto net = boost::asio::ip::make_address(stripBrackets(range.substr(0, slash)), ec);
  if (ec || net.is_v4() != host.is_v4()) return false;
  unsigned bits = host.is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    auto digits = unsignedNumber(range.substr(slash + 1));
    if (!digits || *digits > bits) return false;
    prefix = static_cast<unsigned>(*digits);
  }
  auto bytesOf = [](const boost::asio::ip::address& a) {
    std::array<unsigned char, 16> b{};
    if (a.is_v4()) {
      auto v = a.to_v4().to_bytes();
      std::copy(v.begin(), v.end(), b.begin());
    } else {
      b = a.to_v6().to_bytes();
    }
    return b;
  };
  auto a = bytesOf(host), n = bytesOf(net);
  for (unsigned i = 0; i < prefix; ++i) {
    unsigned mask = 0x80u >> (i % 8);
    if ((a[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

bool nameMatches(std::string_view host, std::string_view entry) {
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  std::string h = toLower(host), e = toLower(entry);
  if (h == e) return true;
  return h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.';
}

Result<Proxy> parseProxy(const std::string& text) {
  // curl takes a proxy without a scheme as an HTTP proxy.
  std::string url = text.find("://") == std::string::npos ? "http://" + text : text;
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(Error("proxy: bad url"));
  if (toLower(u->scheme()) != "http") return fail(Error("proxy: unsupported scheme " + std::string(u->scheme())));
  Proxy p;
  p.host = stripBrackets(u->host_address());
  if (p.host.empty()) return fail(Error("proxy: url without host"));
  p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "1080";
  if (u->has_userinfo()) {
    p.authorization = "Basic " + base64Encode(std::string(u->user()) + ":" + std::string(u->password()));
  }
  return p;
}

}  // namespace

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool noProxyMatches(std::string_view list, std::string_view host) {
  std::string bare = stripBrackets(host);
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(bare, ec);
  bool isIP = !ec;
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (isIP ? inRange(ip, entry) : nameMatches(bare, entry)) return true;
  }
  return false;
}

Result<std::optional<Proxy>> proxyFor(bool tls, std::string_view host, const EnvLookup& env) {
  std::string exempt = firstSet(env, {"no_proxy", "NO_PROXY"});
  if (!exempt.empty() && noProxyMatches(exempt, host)) return std::optional<Proxy>();
  // HTTP_PROXY in capitals is ignored, as by curl: a CGI program gets it from a request header.
  std::string text = tls ? firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                         : firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (text.empty()) return std::optional<Proxy>();
  auto p = parseProxy(text);
  if (!p) return fail(p.error());
  return std::optional<Proxy>(std::move(*p));
}

}  // namespace ztv::net
