// An SD card's flush in a preloaded library: every fsync and fdatasync of the process takes 20 ms
// more (ZTV_FSYNC_MS to change it) before it is done for real.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void delay() {
  const char* ms = std::getenv("ZTV_FSYNC_MS");
  usleep(static_cast<useconds_t>((ms ? std::atoi(ms) : 20) * 1000));
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  delay();
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  delay();
  return next(fd);
}
