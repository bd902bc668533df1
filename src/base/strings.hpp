// Small text helpers shared by the configuration, the records and the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ztv {

std::string_view trimSpace(std::string_view s);  // blanks, tabs, CR, LF, VT, FF at both ends
std::string toUpper(std::string_view s);         // ASCII letters only
std::string toLower(std::string_view s);         // ASCII letters only
char toLower(char c);                            // ASCII letters only
bool equalIgnoringCase(std::string_view a, std::string_view b);  // ASCII letter case
// The words of a text separated by blanks (those trimSpace removes); no empty words.
std::vector<std::string_view> splitWords(std::string_view s);
// A whole decimal integer, optionally signed; 0 for anything else (empty, trailing text, overflow).
std::int64_t integerOrZero(std::string_view s);
// A whole unsigned decimal number, digits only; none for anything else (empty, a sign, blanks,
// trailing text, overflow).
std::optional<std::uint64_t> unsignedNumber(std::string_view s);
// The value of one hexadecimal digit of either case; -1 for any other character.
int hexDigit(char c);
std::string trimRight(std::string_view s, char c);  // every trailing c removed
// Text safe inside HTML element content and quoted attribute values.
std::string escapeHTML(std::string_view s);

}  // namespace ztv
