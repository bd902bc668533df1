// Background tasks of the agent: detached threads that are counted, so an orderly stop can give
// them a bounded time to finish without ever hanging on one that is stuck, and so a flood of
// work from outside cannot start threads without limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.hpp"

namespace ztv {

class Tasks {
 public:
  // limit: the most tasks of this group that may run at once; 0 leaves only the system's limit.
  explicit Tasks(std::size_t limit = 0);

  // Runs fn on a thread of its own. Fails, without running fn, when the group is at its limit
  // or the system cannot start another thread.
  Done spawn(std::function<void()> fn);
  // Waits until every task has returned or the time is up; true when all returned.
  bool waitIdle(std::chrono::steady_clock::duration limit);

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  std::size_t limit_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace ztv
