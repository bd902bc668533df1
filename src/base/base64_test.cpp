/*
 * Checks that encoding and decoding undo each other for every remainder of length modulo three,
 * and that malformed text is refused.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ztv {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  // "Zm9v YmFy" has nine characters, so it already fails the length check.
  for (const char* bad : {"Zm8", "Zm8=Zm8=", "Z===", "Zm9v YmFy", "Zm-v", "=Zm8"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ztv
