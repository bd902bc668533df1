// Counted detached tasks.
#include "agent/tasks.hpp"

#include <thread>

namespace ztv::agent {

void Tasks::spawn(std::function<void()> fn) {
  {
    std::lock_guard lk(s_->mu);
    ++s_->running;
  }
  // The thread holds its own reference to the shared state, so a task that outlasts the Tasks
  // object still finds a live mutex and counter.
  std::thread([s = s_, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(s->mu);
    --s->running;
    s->cv.notify_all();
  }).detach();
}

bool Tasks::waitIdle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, limit, [&] { return s_->running == 0; });
}

}  // namespace ztv::agent
