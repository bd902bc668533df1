// The structured logger: one JSON object per line, "time", "level", "msg", then attributes in the
// order given. Errors are written as their text, durations as integer nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace ztv {

struct LogAttr {
  using Value =
      std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error, Duration, Time, std::vector<std::string>>;

  LogAttr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v) {}
  LogAttr(std::string_view k, double v) : key(k), value(v) {}
  LogAttr(std::string_view k, const Error& v) : key(k), value(v) {}
  LogAttr(std::string_view k, const Time& v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::vector<std::string>& v) : key(k), value(v) {}  // a JSON list
  template <typename Rep, typename Period>
  LogAttr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(std::chrono::duration_cast<Duration>(d)) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  LogAttr(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }

  std::string key;
  Value value;
};

enum class LogLevel { Info = 0, Warn = 1, Error = 2 };

// Logger is a cheap handle; copies share the sink and its lock.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Writes each line to standard output with a single write(2).
  Logger();
  explicit Logger(Sink sink);

  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ztv
