// Reading helper answers: lines, key=value pairs and tab-separated fields, bounded.
#include "helper/answer.hpp"

#include "base/strings.hpp"

namespace ztv::helper {

void forEachLine(std::string_view text, LineTrim trim, const std::function<void(std::string_view line)>& each) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > kAnswerLineLimit || line.find('\0') != std::string_view::npos) continue;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim == LineTrim::space) line = trimSpace(line);
    each(line);
  }
}

void forEachPair(std::string_view text, LineTrim trim,
                 const std::function<void(std::string_view key, std::string_view value)>& each) {
  forEachLine(text, trim, [&](std::string_view line) {
    auto eq = line.find('=');
    if (eq != std::string_view::npos) each(line.substr(0, eq), line.substr(eq + 1));
  });
}

void forEachFields(std::string_view text, const std::function<void(const Fields& fields)>& each) {
  forEachLine(text, LineTrim::none, [&](std::string_view line) {
    Fields f;
    for (;;) {
      auto tab = line.find('\t');
      f.at[f.size++] = line.substr(0, tab);
      if (tab == std::string_view::npos || f.size == kAnswerFieldLimit) break;
      line.remove_prefix(tab + 1);
    }
    each(f);
  });
}

}  // namespace ztv::helper
