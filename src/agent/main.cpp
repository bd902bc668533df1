// Process entry of ztv-agent.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "agent/agent.hpp"

int main(int argc, char** argv) {
  // Blocks of a megabyte or more (a big state, a page's oversized answer) are mapped on their own
  // and handed back to the system when freed. Left to itself, glibc raises this threshold to the
  // largest block freed so far, after which such blocks land in per-thread arenas that it never
  // trims: one 31 MiB message would keep the agent some 200 MB larger for the rest of its life.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The one root context of the process: every task, command and child derives from it.
  int status = ztv::agent::run(argc, argv, ztv::Context::background().withCancel());
  std::fflush(nullptr);
  // Tasks that did not finish in time are abandoned rather than joined: leave without running
  // static destructors under their feet.
  std::_Exit(status);
}
