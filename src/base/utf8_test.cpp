#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace ztv {
namespace {

TEST(UTF8, ValidityAndReplacement) {
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xba"));
  for (std::string_view bad : {"\xff", "Caf\xe9", "\xe2\x82", "\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(isValidUTF8(bad)) << bad;
    std::string out;
    appendValidUTF8(out, bad);
    EXPECT_TRUE(isValidUTF8(out)) << bad;
  }
  std::string out;
  appendValidUTF8(out, "a\xff" "b\xc3\xa9");
  EXPECT_EQ(out, "a\xEF\xBF\xBD" "b\xc3\xa9");
}

// "€" is three bytes: cuts that would fall inside it move to its edge.
TEST(UTF8, CutsFallOnCharacterBoundaries) {
  const std::string text = "ab\xe2\x82\xac" "cd";  // a b € c d: 7 bytes
  const struct {
    std::size_t max;
    std::string head, tail;
  } cases[] = {
      {7, text, text},
      {6, "ab\xe2\x82\xac" "c", "b\xe2\x82\xac" "cd"},
      {5, "ab\xe2\x82\xac", "\xe2\x82\xac" "cd"},
      {4, "ab", "cd"},
      {3, "ab", "cd"},
      {2, "ab", "cd"},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Head(text, c.max), c.head) << c.max;
    EXPECT_EQ(utf8Tail(text, c.max), c.tail) << c.max;
  }
  // Text that is not UTF-8 there is cut at the size itself.
  const std::string binary(8, '\x80');
  EXPECT_EQ(utf8Head(binary, 5).size(), 5u);
  EXPECT_EQ(utf8Tail(binary, 5).size(), 5u);
}

}  // namespace
}  // namespace ztv
