// Process entry of ztv-agent.
#include <cstdlib>
#include <cstdio>

#include "agent/agent.hpp"

int main(int argc, char** argv) {
  // The one root context of the process: every task, command and child derives from it.
  int status = ztv::agent::run(argc, argv, ztv::Context::background().withCancel());
  std::fflush(nullptr);
  // Tasks that did not finish in time are abandoned rather than joined: leave without running
  // static destructors under their feet.
  std::_Exit(status);
}
