// Threads of this process, counted from /proc/self/task.
#include "testing/threads.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <thread>

namespace ztv::testing {

std::size_t threadCount() {
  // ThreadSanitizer starts a thread of its own with the first one the process makes: made here
  // once, before any count, it is in every count alike.
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

pid_t threadId() { return ::gettid(); }

bool threadRuns(pid_t id) {
  struct stat st {};
  return ::stat(("/proc/self/task/" + std::to_string(id)).c_str(), &st) == 0;
}

}  // namespace ztv::testing
