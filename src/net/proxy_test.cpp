// Proxy selection from the environment, by curl's rules, on tables of cases.
#include "net/proxy.hpp"

#include <map>

#include <gtest/gtest.h>

namespace ztv::net {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Proxy, NoProxyList) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "worker.example", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"other.org, example.com", "api.example.com", true},
      {"other.org,,  example.com ", "example.com", true},
      {"other.org", "example.com", false},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.3.2.1", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "[::1]", true},
      {"fd00::/8", "fd12::5", true},
      {"127.0.0.1/40", "127.0.0.1", false},
      {"", "example.com", false},
      {"example.com.", "example.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(noProxyMatches(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

TEST(Proxy, WhichVariableAppliesAndHowItReads) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool tls;
    const char* host;  // empty: no proxy
    const char* port;
    const char* authorization;
    const char* error;  // substring; null: none
  };
  const Case cases[] = {
      {"nothing set", {}, true, "", "", "", nullptr},
      {"https", {{"https_proxy", "http://proxy.lan:3128"}}, true, "proxy.lan", "3128", "", nullptr},
      {"HTTPS in capitals", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, true, "proxy.lan", "3128", "", nullptr},
      {"https not for plain", {{"https_proxy", "http://proxy.lan:3128"}}, false, "", "", "", nullptr},
      {"http", {{"http_proxy", "proxy.lan:8080"}}, false, "proxy.lan", "8080", "", nullptr},
      {"HTTP_PROXY ignored", {{"HTTP_PROXY", "http://proxy.lan:8080"}}, false, "", "", "", nullptr},
      {"all_proxy", {{"all_proxy", "http://any.lan"}}, true, "any.lan", "1080", "", nullptr},
      {"ALL_PROXY", {{"ALL_PROXY", "http://any.lan:1"}}, false, "any.lan", "1", "", nullptr},
      {"specific first", {{"all_proxy", "http://any.lan"}, {"https_proxy", "http://p.lan:1"}}, true, "p.lan", "1", "", nullptr},
      {"credentials", {{"https_proxy", "http://us%40er:p%3Aw@p.lan:1"}}, true, "p.lan", "1", "Basic dXNAZXI6cDp3", nullptr},
      {"ipv6", {{"https_proxy", "http://[fd00::1]:3128"}}, true, "fd00::1", "3128", "", nullptr},
      {"no_proxy exempts", {{"https_proxy", "http://p.lan:1"}, {"no_proxy", "worker.example"}}, true, "", "", "", nullptr},
      {"NO_PROXY exempts", {{"https_proxy", "http://p.lan:1"}, {"NO_PROXY", "*"}}, true, "", "", "", nullptr},
      {"no_proxy for others", {{"https_proxy", "http://p.lan:1"}, {"no_proxy", "other.org"}}, true, "p.lan", "1", "", nullptr},
      {"socks", {{"https_proxy", "socks5://p.lan:1080"}}, true, "", "", "", "unsupported scheme"},
      {"https proxy", {{"https_proxy", "https://p.lan:443"}}, true, "", "", "", "unsupported scheme"},
  };
  for (const auto& c : cases) {
    auto p = proxyFor(c.tls, "api.worker.example", envOf(c.env));
    if (c.error) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_NE(p.error().text().find(c.error), std::string::npos) << c.name << ": " << p.error().text();
      EXPECT_EQ(p.error().text().find("p.lan"), std::string::npos) << c.name;  // may carry credentials
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    if (std::string(c.host).empty()) {
      EXPECT_FALSE(p->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(p->has_value()) << c.name;
    EXPECT_EQ((*p)->host, c.host) << c.name;
    EXPECT_EQ((*p)->port, c.port) << c.name;
    EXPECT_EQ((*p)->authorization, c.authorization) << c.name;
  }
}

}  // namespace
}  // namespace ztv::net
