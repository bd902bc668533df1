// The reader of helper answers: lines, pairs and fields as the parsers get them, and the bounds
// that keep a hostile answer from being read as something else.
#include "helper/answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ztv::helper {
namespace {

using namespace std::string_literals;

std::vector<std::string> pairs(std::string_view text, LineTrim trim) {
  std::vector<std::string> out;
  forEachPair(text, trim, [&](std::string_view k, std::string_view v) { out.push_back(std::string(k) + "|" + std::string(v)); });
  return out;
}

std::vector<std::vector<std::string>> fields(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  forEachFields(text, [&](const Fields& f) {
    std::vector<std::string> line;
    for (std::size_t i = 0; i < f.size; ++i) line.emplace_back(f[i]);
    out.push_back(std::move(line));
  });
  return out;
}

TEST(AnswerPairs, Lines) {
  const std::string longValue(kAnswerLineLimit - 2, 'v');
  struct Case {
    std::string name, text;
    LineTrim trim;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", "a=1\nb=2\n", LineTrim::none, {"a|1", "b|2"}},
      {"no final line feed", "a=1\nb=2", LineTrim::none, {"a|1", "b|2"}},
      {"carriage returns", "a=1\r\nb=2\r\r\n", LineTrim::none, {"a|1", "b|2"}},
      {"first = splits", "a=b=c\n", LineTrim::none, {"a|b=c"}},
      {"no = is skipped", "junk\n\n=\n", LineTrim::none, {"|"}},
      {"blanks kept untrimmed", " a = 1 \n", LineTrim::none, {" a | 1 "}},
      {"line trimmed", " \ta = 1 \r\n", LineTrim::space, {"a | 1"}},
      // Every duplicate is handed over in order: a caller that stores keeps the last.
      {"duplicate keys", "a=1\na=2\n", LineTrim::none, {"a|1", "a|2"}},
      {"missing value", "a=\n", LineTrim::none, {"a|"}},
      // Hostile lines: a NUL byte or an overlong line is skipped whole, never cut into a value.
      {"NUL byte", "a=1\0x\nb=2\n"s, LineTrim::none, {"b|2"}},
      {"overlong line", "a=" + std::string(kAnswerLineLimit, 'x') + "\nb=2\n", LineTrim::none, {"b|2"}},
      {"longest line", "a=" + longValue + "\n", LineTrim::none, {"a|" + longValue}},
      {"empty", "", LineTrim::none, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs(c.text, c.trim), c.want) << c.name;
}

TEST(AnswerFields, Lines) {
  using L = std::vector<std::vector<std::string>>;
  std::string many;
  for (int i = 0; i < 40; ++i) many += std::to_string(i) + "\t";
  L manyWant{{}};
  for (std::size_t i = 0; i < kAnswerFieldLimit; ++i) manyWant[0].push_back(std::to_string(i));
  struct Case {
    std::string name, text;
    L want;
  } cases[] = {
      {"plain", "wifi\tconnected\tLab\n", L{{"wifi", "connected", "Lab"}}},
      {"empty fields kept", "a\t\t\tb\n\t\n", L{{"a", "", "", "b"}, {"", ""}}},
      {"one field", "single\n", L{{"single"}}},
      {"empty line", "\n", L{{""}}},
      {"carriage returns", "a\tb\r\n", L{{"a", "b"}}},
      // At most kAnswerFieldLimit fields are read; the rest of the line is ignored.
      {"too many fields", many + "\n", manyWant},
      {"NUL byte", "a\t\0\nb\tc\n"s, L{{"b", "c"}}},
      {"overlong line", std::string(kAnswerLineLimit + 1, '\t') + "\nb\tc\n", L{{"b", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace ztv::helper
