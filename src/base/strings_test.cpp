/*
 * Checks the text helpers at the edges of what they accept: characters next to the letter and
 * digit ranges, blanks of several kinds, and numbers at and just past the 64-bit limits. The
 * splitting and number tests run tables of inputs with expected results and print the input when a
 * row fails. The tests share no state, so they can run in any order.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ztv {
namespace {

TEST(Strings, LowerCasingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(toLower("HTTPS://Example.COM:443/Path?Q=A"), "https://example.com:443/path?q=a");
  EXPECT_EQ(toLower("\xC3\x84\xC3\xB6 @[`{ 09"), "\xC3\x84\xC3\xB6 @[`{ 09");  // UTF-8 and the neighbours of A-Z
  EXPECT_EQ(toLower('Q'), 'q');
  // A lone byte above 0x7F is negative where char is signed, and must still come back unchanged.
  EXPECT_EQ(toLower('\xC4'), '\xC4');
  EXPECT_TRUE(equalIgnoringCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalIgnoringCase("Content-Type", "Content-Typ"));
  EXPECT_FALSE(equalIgnoringCase("@", "`"));  // 0x40 and 0x60 differ by the case bit, yet are no letters
  EXPECT_TRUE(equalIgnoringCase("", ""));
}

TEST(Strings, SplitWordsDropsEveryKindOfBlank) {
  struct Case {
    // splitWords returns views into this string, which the table keeps alive while the row is
    // compared; the comparison is by content, not by address.
    std::string text;
    std::vector<std::string_view> words;
  };
  for (const auto& c : std::vector<Case>{
           {"", {}},
           {" \t\r\n\v\f", {}},
           {"one", {"one"}},
           {"  ssh-ed25519\tAAAA  comment with words\n", {"ssh-ed25519", "AAAA", "comment", "with", "words"}},
           {"a\v\fb", {"a", "b"}},
       }) {
    EXPECT_EQ(splitWords(c.text), c.words) << c.text;
  }
}

TEST(Strings, IntegerOrZeroTakesOnlyAWholeNumber) {
  struct Case {
    std::string_view text;
    std::int64_t value;
  };
  for (const auto& c : std::vector<Case>{
           {"0", 0},
           {"42", 42},
           {"-71", -71},
           {"9223372036854775807", INT64_MAX},
           {"9223372036854775808", 0},  // overflow
           {"", 0},
           {"12abc", 0},
           {" 12", 0},
           {"12 ", 0},
           {"+12", 0},
           {"0x10", 0},
       }) {
    EXPECT_EQ(integerOrZero(c.text), c.value) << c.text;
  }
}

TEST(Strings, UnsignedNumberTakesOnlyDigits) {
  struct Case {
    std::string_view text;
    // Being optional, it tells the number 0 from a refusal, which integerOrZero cannot do.
    std::optional<std::uint64_t> value;
  };
  for (const auto& c : std::vector<Case>{
           {"0", 0},
           {"007", 7},
           {"18446744073709551615", UINT64_MAX},
           {"18446744073709551616", std::nullopt},  // overflow
           {"", std::nullopt},
           {"-1", std::nullopt},
           {"+1", std::nullopt},
           {" 1", std::nullopt},
           {"1 ", std::nullopt},
           {"12abc", std::nullopt},
       }) {
    EXPECT_EQ(unsignedNumber(c.text), c.value) << c.text;
  }
}

TEST(Strings, HexDigitOfEitherCase) {
  const std::string_view digits = "0123456789abcdef", upper = "ABCDEF";
  // The position of each digit in the string is its value, so the index serves as the expected
  // result.
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hexDigit(digits[i]), static_cast<int>(i)) << digits[i];
  for (std::size_t i = 0; i < upper.size(); ++i) EXPECT_EQ(hexDigit(upper[i]), static_cast<int>(10 + i)) << upper[i];
  // '/' and ':' border the decimal digits, '@' and '`' come just before 'A' and 'a', and 'g' and
  // 'G' just after the last valid letters.
  for (char c : std::string_view("gG/:@`x %")) EXPECT_EQ(hexDigit(c), -1) << c;
}

}  // namespace
}  // namespace ztv
