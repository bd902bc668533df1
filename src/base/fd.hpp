// The one owner of a file descriptor: closed once, when its owner ends or is given another.
#pragma once

#include <utility>

namespace ztv {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Hands the descriptor over to a new owner; this one is then empty.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, ignoring the answer: for a descriptor only read, or one given up on.
  void reset();
  // Closes now and tells whether close succeeded: a write may fail only here (NFS, quota). Empty
  // afterwards either way; -1 with errno set on failure, like close.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace ztv
