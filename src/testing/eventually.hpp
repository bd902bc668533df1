// Waiting in a test for a condition that another thread (or another process) makes true.
#pragma once

#include <chrono>
#include <functional>

namespace ztv::testing {

// Checks holds until it is true or the patience has run out, and answers the last check. The
// patience bounds only a failing test: a passing one goes on as soon as the condition holds.
bool eventually(const std::function<bool()>& holds,
                std::chrono::milliseconds patience = std::chrono::seconds(60));

}  // namespace ztv::testing
