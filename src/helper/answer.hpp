// The one reader of what a helper prints: lines of key=value pairs or of tab-separated fields.
// Helper output is outside input (a root program the agent does not control, up to the process
// runner's cap), so the reader is strict and bounded: it hands over views of the text line by
// line and allocates nothing per line.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

namespace ztv::helper {

// A line longer than this is no line a helper writes: it is skipped whole rather than cut into a
// different value. A line holding a NUL byte is skipped for the same reason.
inline constexpr std::size_t kAnswerLineLimit = 64 * 1024;
// The most fields of a tab-separated line that are read; later ones are ignored.
inline constexpr std::size_t kAnswerFieldLimit = 16;

// How each line is taken: as it stands (less its trailing carriage returns), or trimmed of the
// white space around it.
enum class LineTrim { none, space };

// The lines of an answer, split at line feeds, trailing carriage returns removed; overlong lines
// and lines with a NUL byte are skipped.
void forEachLine(std::string_view text, LineTrim trim, const std::function<void(std::string_view line)>& each);

// The key=value lines: split at the first "="; lines without one are skipped. Neither side is
// trimmed beyond the line's own trim. Every line is handed over in order, so a later duplicate
// key overwrites an earlier one in a caller that stores it, and adds to a list in one that
// appends.
void forEachPair(std::string_view text, LineTrim trim,
                 const std::function<void(std::string_view key, std::string_view value)>& each);

// One tab-separated line: its fields in order, empty ones kept, at most kAnswerFieldLimit.
struct Fields {
  std::array<std::string_view, kAnswerFieldLimit> at{};
  std::size_t size = 0;
  std::string_view operator[](std::size_t i) const { return at[i]; }
};

// The tab-separated lines of an answer (lines as forEachLine gives them, LineTrim::none).
void forEachFields(std::string_view text, const std::function<void(const Fields& fields)>& each);

}  // namespace ztv::helper
