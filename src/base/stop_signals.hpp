// The stop of a program by SIGINT or SIGTERM, for its main.
#pragma once

#include <signal.h>

#include "base/context.hpp"
#include "base/tasks.hpp"

namespace ztv {

// Ends stop when SIGINT or SIGTERM comes. Made in main before any other thread starts: it blocks
// the signals in the calling thread, which every later thread inherits, and takes them with
// sigwait on a task of its own, so no handler runs in the middle of the program's work. Its end
// ends stop too (the program is over by then), which also ends the watch.
class StopSignals {
 public:
  explicit StopSignals(Context stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Whether the watch runs; when it could not start, a signal ends the program at once.
  Done started() const { return started_; }

 private:
  Context stop_;
  Done started_;
  Tasks watch_{1};  // last: joined before the rest goes
};

}  // namespace ztv
