// Addresses as logs show them and as the screen loads them.
#include "base/url_text.hpp"

#include <gtest/gtest.h>

namespace ztv {
namespace {

// An address loses what the browser would take as user information, and nothing else.
TEST(WithoutUserinfo, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://u:pw@o.test/a.png?X-Amz-Signature=abc#f", "https://o.test/a.png?X-Amz-Signature=abc#f"},
      {"HTTP://u@o.test", "HTTP://o.test"},
      {"http://a@b:pw@o.test:8080/x@y", "http://o.test:8080/x@y"},
      {"https://u%40x:p%3Aw@o.test/", "https://o.test/"},
      {"http:\\\\u:pw@o.test\\x", "http:\\\\o.test\\x"},
      {"https:u:pw@o.test/", "https:o.test/"},
      {"http:///u:pw@o.test/", "http:///o.test/"},
      {"//u:pw@o.test/a", "//o.test/a"},
      {"\\\\u:pw@o.test/a", "\\\\o.test/a"},
      {" \tht\ntps://u:p\rw@o.test/ ", "https://o.test/"},
      {"ftp://u:pw@o.test/f", "ftp://o.test/f"},
      {"custom://u:pw@o.test/f", "custom://o.test/f"},
      // Kept byte for byte: no user information in the authority.
      {"https://o.test/a@b.png?who=u@x#@", "https://o.test/a@b.png?who=u@x#@"},
      {"https://o.test\\@evil.test/", "https://o.test\\@evil.test/"},
      {"custom:u@o.test", "custom:u@o.test"},
      {"mailto:u@o.test", "mailto:u@o.test"},
      {"/media/a@b", "/media/a@b"},
      {"data:image/png;base64,AAA@", "data:image/png;base64,AAA@"},
      {" https://o.test/\t ", " https://o.test/\t "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserinfo(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ztv
