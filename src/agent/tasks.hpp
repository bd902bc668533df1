// Background tasks of the agent: detached threads that are counted, so an orderly stop can give
// them a bounded time to finish without ever hanging on one that is stuck.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ztv::agent {

class Tasks {
 public:
  // Runs fn on a thread of its own.
  void spawn(std::function<void()> fn);
  // Waits until every task has returned or the time is up; true when all returned.
  bool waitIdle(std::chrono::steady_clock::duration limit);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace ztv::agent
