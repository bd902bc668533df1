// File helpers on plain POSIX calls, so errors carry errno texts.
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ztv::fs {

namespace {
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Closes the descriptor on every way out; release() hands it over for a close whose error counts.
struct FileDescriptor {
  int fd;
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};
}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return fail(sysError("open", path, errno));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("read " + path + ": not a regular file"));
  std::string out;
  // The size is only a hint: files under /proc say 0, and a file may grow while it is read.
  out.reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
  char buf[65536];
  for (;;) {
    std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    ssize_t n = ::read(file.fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) {
      return fail(Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
    }
  }
}

Done mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(Error("mkdir: empty path"));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error("mkdir " + path + ": not a directory"));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "/" && parent != ".") {
    if (auto st2 = mkdirAll(parent, mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    return fail(sysError("mkdir", path, errno));
  }
  // The new entry must survive a power cut as well as the files that go into it.
  return syncDir(parent);
}

Result<FileWriter> FileWriter::open(const std::string& path, mode_t mode) {
  // O_NONBLOCK: a FIFO put in the file's place fails at once (no reader) instead of blocking.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  if (file.fd < 0) return fail(sysError("open", path, errno));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("write " + path + ": not a regular file"));
  // An existing file keeps its old mode through O_TRUNC; credentials must not inherit a wider one.
  if (::fchmod(file.fd, mode) != 0) return fail(sysError("chmod", path, errno));
  return FileWriter(file.release(), path);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Done FileWriter::write(std::string_view data) {
  if (fd_ < 0) return fail(Error("write " + path_ + ": file is closed"));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", path_, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Done FileWriter::finish() {
  if (fd_ < 0) return fail(Error("write " + path_ + ": file is closed"));
  FileDescriptor file(std::exchange(fd_, -1));
  if (::fsync(file.fd) != 0) return fail(sysError("sync", path_, errno));
  if (::close(file.release()) != 0) return fail(sysError("close", path_, errno));
  return {};
}

Done writeFile(const std::string& path, std::string_view data, mode_t mode) {
  auto file = FileWriter::open(path, mode);
  if (!file) return fail(file.error());
  if (auto st = file->write(data); !st) return st;
  return file->finish();
}

// The screens keep their state on SD cards and lose power whenever someone pulls the plug. The
// card and the page cache may write blocks in any order: without the flush of the file before
// the rename, the rename can reach the card first and leave an empty or cut file under the real
// name (ext4 with delayed allocation does exactly that); without the flush of the directory
// after it, the rename itself can be lost and a restart finds the previous file.
Done writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomic(path, std::vector<std::string_view>{data}, mode);
}

Done writeAtomic(const std::string& path, const std::vector<std::string_view>& pieces, mode_t mode) {
  std::string tmp = path + ".tmp";
  Done written = [&]() -> Done {
    auto file = FileWriter::open(tmp, mode);
    if (!file) return fail(file.error());
    for (auto piece : pieces) {
      if (auto st = file->write(piece); !st) return st;
    }
    return file->finish();
  }();
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(sysError("rename", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());  // a part of the new file is of no use to anyone
    return written;
  }
  return syncDir(dirName(path));
}

Done syncDir(const std::string& dir) {
  FileDescriptor file(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (file.fd < 0) return fail(sysError("open", dir, errno));
  // A file system that cannot flush a directory on its own says EINVAL; there is nothing more to do.
  if (::fsync(file.fd) != 0 && errno != EINVAL) return fail(sysError("sync", dir, errno));
  return {};
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace ztv::fs
