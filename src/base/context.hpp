// Cancellation and deadlines for every blocking call, and the one wait of every loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace ztv {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// Context is a shared handle: copies observe and cancel the same context. A context ends once,
// by cancel(), by its deadline or by the end of its parent; children derived from it end with it.
class Context {
 public:
  struct State;

  // A context that never ends by itself (it can still be cancelled).
  static Context background();
  // A child that ends with this one or when cancelled.
  Context withCancel() const;
  // A child that also ends at the deadline (the earlier of its own and its parent's).
  Context withDeadline(SteadyTime deadline) const;
  Context withTimeout(Duration d) const;
  // A child that outlives this context's end by `grace`, then ends with a deadline error: for a
  // last step on the way out (a goodbye to a peer) that the end, a stop included, still bounds.
  Context withGrace(Duration grace) const;

  void cancel() const;
  bool done() const;
  Error err() const;  // ErrCanceled, ErrDeadlineExceeded, or none while live
  std::optional<SteadyTime> deadline() const;
  // Time left before the deadline (never negative), or `fallback` when there is none.
  Duration remaining(Duration fallback) const;

  // Registration of a callback that runs once when the context ends: at once, on the calling
  // thread, when it already has. Destroying the registration unregisters the callback and waits
  // for it when it is running on another thread, so captured objects may die right after.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
    void reset();
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Waits until the context ends or the time point passes; true when the context ended.
  bool waitUntil(SteadyTime t) const;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// sleep waits for d; false when the context ended first (at once when it already has).
bool sleep(const Context& ctx, Duration d);

// t + d, held at the ends of the clock instead of wrapping: a configured or received period of
// billions of seconds means "practically never", not a deadline in the past.
SteadyTime saturatingAdd(SteadyTime t, Duration d);

}  // namespace ztv
