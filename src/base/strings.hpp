// Small text helpers shared by the configuration, the records and the agent.
#pragma once

#include <string>
#include <string_view>

namespace ztv {

std::string_view trimSpace(std::string_view s);  // blanks, tabs, CR, LF, VT, FF at both ends
std::string toUpper(std::string_view s);         // ASCII letters only
std::string trimRight(std::string_view s, char c);  // every trailing c removed
// Text safe inside HTML element content and quoted attribute values.
std::string escapeHTML(std::string_view s);

}  // namespace ztv
