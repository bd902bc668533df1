// Runs an outside program for a test (chromium, zbarimg, a fake) and collects what it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ztv::testing {

struct Ran {
  int exitCode = -1;  // -1 when killed or not started
  std::string out, err;
};
// Runs argv without a shell (a name without a slash is looked up on PATH), with stdin from
// /dev/null; kills it and its process group after the time-out.
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// True once the process is gone or a zombie (killed, waiting for its parent or init to reap it)
// within about ten seconds.
bool processEnds(pid_t pid);

}  // namespace ztv::testing
