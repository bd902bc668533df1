// JSON-lines logger.
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/json_write.hpp"

namespace ztv {

// Turns each log call into one compact JSON object on its own line and hands it to a sink,
// standard output by default. The level methods forward to log, which builds the text in a local
// writer and takes the mutex only for the sink call. Loggers holding the same shared state
// therefore deliver their lines one at a time.
struct Logger::Impl {
  std::mutex mu;
  Sink sink;
};

namespace {
void writeStdout(std::string_view line) {
  // A write may accept part of the line: if 60 of 100 bytes go out, the next pass sends the other
  // 40.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error drops the rest of the line without telling the caller.
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

Logger::Logger() : Logger(writeStdout) {}
Logger::Logger(Sink sink) : impl_(std::make_shared<Impl>()) { impl_->sink = std::move(sink); }

void Logger::info(std::string_view msg, std::initializer_list<LogAttr> attrs) const { log(LogLevel::Info, msg, attrs); }
void Logger::warn(std::string_view msg, std::initializer_list<LogAttr> attrs) const { log(LogLevel::Warn, msg, attrs); }
void Logger::error(std::string_view msg, std::initializer_list<LogAttr> attrs) const { log(LogLevel::Error, msg, attrs); }

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  // Indexed by the level's numeric value, so the order must match LogLevel.
  static constexpr const char* names[] = {"INFO", "WARN", "ERROR"};
  json::Writer w;
  w.beginObject();
  w.key("time").str(formatRFC3339(Time::localNow(), true));
  w.key("level").str(names[static_cast<int>(level)]);
  w.key("msg").str(msg);
  for (const auto& a : attrs) {
    w.key(a.key);
    // Every alternative needs a branch: a key left without a value would break the JSON.
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) w.str(v);
          else if constexpr (std::is_same_v<V, std::int64_t>) w.num(v);
          else if constexpr (std::is_same_v<V, std::uint64_t>) w.unum(v);
          else if constexpr (std::is_same_v<V, double>) w.flt(v);
          else if constexpr (std::is_same_v<V, bool>) w.boolean(v);
          else if constexpr (std::is_same_v<V, Error>) w.str(v.text());
          else if constexpr (std::is_same_v<V, Duration>) w.num(v.count());
          else if constexpr (std::is_same_v<V, Time>) w.time(v);
          else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            w.beginArray();
            for (const auto& item : v) w.str(item);
            w.endArray();
          }
        },
        a.value);
  }
  w.endObject();
  std::string line = w.take();
  line += '\n';
  // The mutex is not recursive, so a sink must not log through this same logger.
  std::lock_guard lk(impl_->mu);
  impl_->sink(line);
}

}  // namespace ztv
