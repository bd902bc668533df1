// One result handed over once, from the thread that finishes an operation to the thread that waits
// for it with a context. The first delivery counts and later ones are ignored, so a late answer
// and a connection's end can both try to deliver without a race.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/context.hpp"

namespace ztv {

template <typename T>
class OneShot {
 public:
  void deliver(T value) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      value_ = std::move(value);
    }
    changed_.notify_all();
  }
  // True when a value came before ctx ended.
  bool wait(const Context& ctx) {
    auto wake = ctx.onDone([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ || ctx.done(); });
    return done_;
  }
  // The value delivered (T's default before any).
  T value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  T value_{};
};

}  // namespace ztv
