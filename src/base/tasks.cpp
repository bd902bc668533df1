// Threads owned by a group: started counted, joined once they return.
#include "base/tasks.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/log.hpp"

namespace ztv {

Tasks::Tasks(std::size_t limit, std::chrono::steady_clock::duration closeLimit)
    : limit_(limit), closeLimit_(closeLimit) {}

Tasks::~Tasks() {
  std::unique_lock lock(shared_->mutex);
  waitOthers(lock, closeLimit_);
  reap(lock);
  auto self = std::this_thread::get_id();
  std::size_t abandoned = 0;
  for (auto& [id, thread] : shared_->threads) {
    if (id != self) ++abandoned;
    thread.detach();
  }
  shared_->threads.clear();
  lock.unlock();
  if (abandoned > 0) {
    Logger().warn("tasks still running at close; left to end with the process",
                  {{"tasks", static_cast<std::int64_t>(abandoned)}});
  }
}

Done Tasks::spawn(std::function<void()> fn) {
  std::unique_lock lock(shared_->mutex);
  reap(lock);
  if (limit_ != 0 && shared_->running >= limit_) {
    return fail("too many tasks running (limit " + std::to_string(limit_) + ")");
  }
  // The thread is entered in the group under the lock its end takes, so its end finds it there.
  auto body = [shared = shared_, fn = std::move(fn)]() mutable {
    fn();
    // What the task held goes while it still counts: a waiter that sees the group idle may
    // destroy what those captures pointed into.
    fn = nullptr;
    std::lock_guard end(shared->mutex);
    shared->finished.push_back(std::this_thread::get_id());
    --shared->running;
    shared->idle.notify_all();
  };
  try {
    std::thread thread(std::move(body));
    auto id = thread.get_id();
    shared_->threads.emplace(id, std::move(thread));
  } catch (const std::system_error& e) {
    // Out of threads (EAGAIN under RLIMIT_NPROC or memory): the caller decides what that means.
    return fail(std::string("start task: ") + e.what());
  }
  ++shared_->running;
  return {};
}

bool Tasks::waitIdle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(shared_->mutex);
  bool idle = waitOthers(lock, limit);
  reap(lock);
  return idle;
}

void Tasks::join() {
  std::unique_lock lock(shared_->mutex);
  while (!waitOthers(lock, std::chrono::hours(1))) {
  }
  reap(lock);
}

std::size_t Tasks::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

// A task that waits for its own group must not wait for itself.
bool Tasks::waitOthers(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration limit) {
  auto self = std::this_thread::get_id();
  auto& finished = shared_->finished;
  bool mine = shared_->threads.contains(self) && std::find(finished.begin(), finished.end(), self) == finished.end();
  std::size_t own = mine ? 1 : 0;
  return shared_->idle.wait_for(lock, limit, [&] { return shared_->running <= own; });
}

// Joins the threads whose tasks returned; each has only its last instructions left to run.
void Tasks::reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (auto id : shared_->finished) {
    if (auto node = shared_->threads.extract(id)) done.push_back(std::move(node.mapped()));
  }
  shared_->finished.clear();
  if (done.empty()) return;
  lock.unlock();
  for (auto& thread : done) thread.join();
  lock.lock();
}

}  // namespace ztv
