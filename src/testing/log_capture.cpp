#include "testing/log_capture.hpp"

#include <condition_variable>
#include <mutex>

namespace ztv::testing {

struct LogCapture::Lines {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : lines_(std::make_shared<Lines>()) {}

Logger LogCapture::logger() const {
  return Logger([lines = lines_](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    {
      std::lock_guard lock(lines->mutex);
      lines->lines.emplace_back(line);
    }
    lines->changed.notify_all();
  });
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->lines;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& line : lines()) out += line + "\n";
  return out;
}

std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
  return n;
}

bool LogCapture::waitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lines_->mutex);
  return lines_->changed.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_->lines) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(lines_->mutex);
  lines_->lines.clear();
}

}  // namespace ztv::testing
