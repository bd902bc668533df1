// A mutex that can be waited for until a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.hpp"

namespace ztv {

// std::timed_mutex waits through pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does not
// intercept: it then reports every unlock as an unlock of an unlocked mutex and stops seeing real
// races around it. This one is a plain mutex and a condition variable, which it follows fully.
class TimedMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& until) {
    if (until == std::chrono::time_point<Clock, Duration>::max()) {
      lock();
      return true;
    }
    std::unique_lock guard(mutex_);
    if (!released_.wait_until(guard, until, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  // Waits until the lock is free, the time point passes or ctx ends; the end of ctx (a stop, say)
  // wakes the wait at once instead of leaving it to the time point.
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& until, const Context& ctx) {
    // Registered before the guard is taken: an ended context runs the callback at once, here.
    auto wake = ctx.onDone([this] {
      { std::lock_guard guard(mutex_); }
      released_.notify_all();
    });
    std::unique_lock guard(mutex_);
    released_.wait_until(guard, until, [&] { return !held_ || ctx.done(); });
    if (held_ || ctx.done()) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    // All: a waiter whose context has ended wakes and leaves without taking the lock, and must
    // not have used up the one wake-up that a live waiter needs.
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// Takes the lock within the context's time. When it cannot, the error is the context's; the wait
// can run out a moment before the context's own deadline has ended it, and then the error is the
// deadline's all the same, never an empty one.
inline Result<std::unique_lock<TimedMutex>> lockWithin(TimedMutex& mutex, const Context& ctx) {
  auto until = saturatingAdd(std::chrono::steady_clock::now(), ctx.remaining(std::chrono::seconds(30)));
  if (!ctx.done() && mutex.try_lock_until(until, ctx)) return std::unique_lock(mutex, std::adopt_lock);
  if (Error err = ctx.err()) return fail(err);
  return fail(ctx.deadline() ? ErrDeadlineExceeded : Error("lock not taken within 30 s"));
}

}  // namespace ztv
