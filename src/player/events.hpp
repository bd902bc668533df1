// A few worker threads fed by a bounded queue. DevTools events are handled concurrently (a handler
// may wait seconds for a reply to its own command), yet a storm of events costs at most `workers`
// threads, `queued` waiting entries and `bytes` of event data held by waiting and running tasks
// (a single event may be megabytes); what comes beyond that is refused and counted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "base/tasks.hpp"

namespace ztv::player {

class EventQueue {
 public:
  struct Limits {
    std::size_t workers = 4;
    std::size_t queued = 1024;
    std::size_t bytes = 16u << 20;
  };
  explicit EventQueue(Limits limits);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues fn, which holds size bytes of event data until it has run; false (and fn is not run)
  // when the queue is full, the data would exceed the budget, or the queue is stopped. Workers
  // start on demand, up to the limit.
  bool push(std::size_t size, std::function<void()> fn);
  // Runs nothing more, drops what waits and joins the workers once the running tasks return.
  void stop();
  std::uint64_t dropped() const;
  std::size_t threads() const;  // workers started so far

 private:
  void work();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Task {
    std::size_t size;
    std::function<void()> fn;
  };
  std::deque<Task> queue_;
  std::size_t bytes_ = 0;  // of the waiting and the running tasks
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopped_ = false;
  Tasks workers_;  // last: joined before the queue they take from goes
};

}  // namespace ztv::player
