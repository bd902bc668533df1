// Polls on the monotonic clock, a few milliseconds apart.
#include "testing/eventually.hpp"

#include <thread>

namespace ztv::testing {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return holds();
}

}  // namespace ztv::testing
