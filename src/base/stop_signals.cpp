#include "base/stop_signals.hpp"

#include <pthread.h>

namespace ztv {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals(Context stop) : stop_(std::move(stop)) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  started_ = watch_.spawn([set, stop = stop_] {
    // A stop that comes from elsewhere wakes the wait with one of the signals it waits for, so
    // the task ends with every stop.
    pthread_t self = pthread_self();
    auto wake = stop.onDone([self] { pthread_kill(self, SIGTERM); });
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop.cancel();
  });
  // Without the watch, the signals keep their default action: they end the program.
  if (!started_) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals() { stop_.cancel(); }

}  // namespace ztv
