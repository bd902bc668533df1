// A Logger whose lines are kept for the test to read; safe to log from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace ztv::testing {

class LogCapture {
 public:
  LogCapture();
  // A logger that appends to this capture; copies of it may outlive the capture safely.
  Logger logger() const;
  std::vector<std::string> lines() const;
  std::string text() const;  // every line, each ended by a newline
  // How many lines contain needle.
  std::size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // Waits until a line contains needle or the time-out passes (for lines logged by another thread).
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  struct Lines;
  std::shared_ptr<Lines> lines_;
};

}  // namespace ztv::testing
