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
}  // namespace

Result<Fd> openRegular(const std::string& path, Links links) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes; it has no effect on
  // a regular file.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  Fd file(::open(path.c_str(), flags));
  if (!file.open()) return fail(sysError("open", path, errno));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("read " + path + ": not a regular file"));
  return file;
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes, Links links) {
  auto file = openRegular(path, links);
  if (!file) return fail(file.error());
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return fail(sysError("stat", path, errno));
  std::string out;
  // The size is only a hint: files under /proc say 0, and a file may grow while it is read.
  out.reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
  char buf[65536];
  for (;;) {
    std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    ssize_t n = ::read(file->get(), buf, want);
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
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!file.open()) return fail(sysError("open", path, errno));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("write " + path + ": not a regular file"));
  // An existing file keeps its old mode through O_TRUNC; credentials must not inherit a wider one.
  if (::fchmod(file.get(), mode) != 0) return fail(sysError("chmod", path, errno));
  return FileWriter(std::move(file), path);
}

Done FileWriter::write(std::string_view data) {
  if (!fd_.open()) return fail(Error("write " + path_ + ": file is closed"));
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", path_, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Done FileWriter::finish() {
  if (!fd_.open()) return fail(Error("write " + path_ + ": file is closed"));
  Fd file = std::move(fd_);
  if (::fsync(file.get()) != 0) return fail(sysError("sync", path_, errno));
  if (file.close() != 0) return fail(sysError("close", path_, errno));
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
  Fd file(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!file.open()) return fail(sysError("open", dir, errno));
  // A file system that cannot flush a directory on its own says EINVAL; there is nothing more to do.
  if (::fsync(file.get()) != 0 && errno != EINVAL) return fail(sysError("sync", dir, errno));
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
