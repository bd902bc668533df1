#include "player/events.hpp"

#include <algorithm>

namespace ztv::player {

EventQueue::EventQueue(Limits limits)
    : limits_{std::max<std::size_t>(limits.workers, 1), limits.queued, limits.bytes} {}

EventQueue::~EventQueue() { stop(); }

bool EventQueue::push(std::size_t size, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopped_ || queue_.size() >= limits_.queued || size > limits_.bytes - std::min(bytes_, limits_.bytes)) {
    ++dropped_;
    return false;
  }
  bytes_ += size;
  queue_.push_back({size, std::move(fn)});
  // Without a new thread the running workers still drain the queue.
  if (idle_ < queue_.size() && started_ < limits_.workers && workers_.spawn([this] { work(); })) {
    ++started_;
    ++idle_;
  }
  cv_.notify_one();
  return true;
}

void EventQueue::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lk.unlock();
    try {
      task.fn();
    } catch (...) {
      // A handler that throws loses its event, never the worker.
    }
    task.fn = nullptr;  // the event's data goes before the budget says so
    lk.lock();
    bytes_ -= task.size;
    ++idle_;
  }
}

void EventQueue::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped_ += queue_.size();
    for (const auto& t : queue_) bytes_ -= t.size;
    queue_.clear();
  }
  cv_.notify_all();
  // A worker that stops its own queue is not waited for; the others return after their task.
  workers_.join();
}

std::uint64_t EventQueue::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

std::size_t EventQueue::threads() const {
  std::lock_guard lk(mu_);
  return started_;
}

}  // namespace ztv::player
