// Background tasks of a component: threads it owns, counted so that a flood of work from outside
// cannot start threads without limit, joined when they end, and waited for (bounded or not) when
// the component stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace ztv {

class Tasks {
 public:
  // How long the destructor waits for tasks still running before it leaves them to the process.
  static constexpr std::chrono::seconds kCloseLimit{10};

  // limit: the most tasks of this group that may run at once; 0 leaves only the system's limit.
  explicit Tasks(std::size_t limit = 0, std::chrono::steady_clock::duration closeLimit = kCloseLimit);
  // Joins every task. One still running after closeLimit (stuck in a call that its stop did not
  // reach) is logged and left to end with the process rather than hang the caller's stop: a
  // task therefore holds what it uses beyond its owner's life by shared ownership. When the last
  // owner of the group goes on one of its own tasks, that task cannot join itself; it has
  // returned from its work and only leaves its thread, which then runs unjoined.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn on a thread of its own. Fails, without running fn, when the group is at its limit
  // or the system cannot start another thread. What fn captured goes before the task counts as
  // ended.
  Done spawn(std::function<void()> fn);
  // Waits until every task (but the calling one) has returned or the time is up; true when all
  // returned. Joins those that returned.
  bool waitIdle(std::chrono::steady_clock::duration limit);
  // Waits for every task (but the calling one) without a limit: for an owner that has already
  // ended what its tasks wait on, so each returns within its own bounded step.
  void join();
  // Tasks running now.
  std::size_t running() const;

 private:
  // What the threads themselves touch when they end; it outlives a group whose tasks are stuck.
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    std::vector<std::thread::id> finished;  // returned, not joined yet
    std::map<std::thread::id, std::thread> threads;
  };
  bool waitOthers(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration limit);
  void reap(std::unique_lock<std::mutex>& lock);

  std::size_t limit_;
  std::chrono::steady_clock::duration closeLimit_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace ztv
