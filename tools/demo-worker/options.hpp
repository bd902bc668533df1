// The command line of demo-worker.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ztv::demo {

inline constexpr const char* kUsage =
    "usage: demo-worker [--listen host:port] [--poll-interval seconds] [--code-ttl seconds|duration]\n";

struct Options {
  std::string listen = "127.0.0.1:8787";
  // Whole seconds only; the tests expect 0, -2 and 2s to be refused.
  std::int64_t pollIntervalS = 2;
  // Given as plain seconds or as a duration, so 90 and 1m30s mean the same.
  Duration codeTTL = std::chrono::minutes(10);
};

Result<Options> parseOptions(int argc, const char* const* argv);

}  // namespace ztv::demo
