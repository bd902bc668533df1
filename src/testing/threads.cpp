// Threads of this process, counted from /proc/self/task.
#include "testing/threads.hpp"

#include <dirent.h>

namespace ztv::testing {

std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace ztv::testing
