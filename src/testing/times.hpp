// Points in time written as RFC 3339 in a test, for the code that decides by the wall clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "base/time.hpp"

namespace ztv::testing {

// The time point of an RFC 3339 text; a text that does not parse fails the test.
inline std::chrono::system_clock::time_point at(std::string_view rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->sys() : std::chrono::system_clock::time_point{};
}

}  // namespace ztv::testing
