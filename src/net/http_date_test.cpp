// HTTP date texts in their three accepted forms.
#include "net/http_date.hpp"

#include <gtest/gtest.h>

namespace ztv::net {
namespace {

TEST(HTTPDate, Format) {
  struct Case {
    std::int64_t at;
    const char* want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatHTTPDate(c.at), c.want);
    EXPECT_EQ(parseHTTPDate(c.want), c.at);
  }
}

TEST(HTTPDate, ParseForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPDate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ztv::net
