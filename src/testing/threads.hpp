// Threads of the test process, for tests that a component's end leaves none behind.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ztv::testing {

// How many threads the process runs now. Under an emulator (qemu-user) this includes the
// emulator's own, which come and go on their own: there, a test that must be exact follows the
// threads it made by their ids instead.
std::size_t threadCount();

// The kernel's id of the calling thread.
pid_t threadId();
// Whether the thread with that id still runs in this process.
bool threadRuns(pid_t id);

}  // namespace ztv::testing
