// Closing of the one file-descriptor owner.
#include "base/fd.hpp"

#include <unistd.h>

namespace ztv {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1));
}

}  // namespace ztv
