// Counted detached tasks.
#include "base/tasks.hpp"

#include <string>
#include <system_error>
#include <thread>

namespace ztv {

Tasks::Tasks(std::size_t limit) : limit_(limit) {}

Done Tasks::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mutex);
    if (limit_ != 0 && shared_->running >= limit_) {
      return fail("too many tasks running (limit " + std::to_string(limit_) + ")");
    }
    ++shared_->running;
  }
  auto body = [shared = shared_, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(shared->mutex);
    --shared->running;
    shared->idle.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    // Out of threads (EAGAIN under RLIMIT_NPROC or memory): the caller decides what that means.
    std::lock_guard lock(shared_->mutex);
    --shared_->running;
    shared_->idle.notify_all();
    return fail(std::string("start task: ") + e.what());
  }
  return {};
}

bool Tasks::waitIdle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, limit, [&] { return shared_->running == 0; });
}

}  // namespace ztv
