// Which HTTP proxy a connection goes through, read from the environment the way curl reads it,
// so that a screen whose pairing works through a proxy gets its session through the same one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ztv::net {

struct Proxy {
  std::string host;           // IPv6 without brackets
  std::string port;           // 1080 when the variable names none, as curl assumes
  std::string authorization;  // value of Proxy-Authorization ("Basic ..."); empty: none
};

// Reads one environment variable; empty when unset.
using EnvLookup = std::function<std::string(const char* name)>;
std::string processEnv(const char* name);

// The proxy for a connection to host (no brackets) over TLS or not: https_proxy (or
// HTTPS_PROXY) for TLS, http_proxy (lower case only) otherwise, then all_proxy / ALL_PROXY;
// none when no_proxy / NO_PROXY lists the host ("*", names matching as domain suffixes, IP
// addresses and CIDR ranges). An error for a proxy URL that cannot be used (another scheme
// than http, no host).
Result<std::optional<Proxy>> proxyFor(bool tls, std::string_view host, const EnvLookup& env = processEnv);

// Whether no_proxy (a list of entries separated by commas and blanks) exempts host.
bool noProxyMatches(std::string_view list, std::string_view host);

}  // namespace ztv::net
