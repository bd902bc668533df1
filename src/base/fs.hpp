// Files of the state directory: whole-file reads, directory creation and atomic replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace ztv::fs {

// The largest file readFile takes by default. The biggest file the agent writes itself is
// state.json: a desired state of at most 1 MiB whose name may grow up to six-fold by escapes.
inline constexpr std::size_t kMaxFileBytes = std::size_t{8} << 20;

// A path's last component when it is a symbolic link: followed, or refused (a file of our own
// directory that is a link was put there by someone else).
enum class Links { Follow, Refuse };
// Opens path for reading only when it is a regular file, found without blocking on a FIFO or a
// device.
Result<Fd> openRegular(const std::string& path, Links links = Links::Follow);
// Reads a whole regular file of at most maxBytes. Anything else (a FIFO, a device such as
// /dev/zero, a directory, a longer file) is an error, found without blocking and without
// reading more than maxBytes + 1 bytes, so an odd file in the state directory cannot hang the
// agent or fill its memory.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kMaxFileBytes,
                             Links links = Links::Follow);
// Creates path and its missing parents with the given mode (existing directories are kept).
Done mkdirAll(const std::string& path, mode_t mode);
// Writes data to path + ".tmp" (created with mode, or truncated), flushes it to the storage,
// renames it over path and flushes the directory: after a power cut path holds the old or the
// new bytes, never a part of them. On error path is untouched and no temporary file remains.
Done writeAtomic(const std::string& path, std::string_view data, mode_t mode);
// As above, the bytes given in pieces and written in order: a big text need not be put together
// in memory first.
Done writeAtomic(const std::string& path, const std::vector<std::string_view>& pieces, mode_t mode);
// Writes data in place (created with mode, or truncated) and flushes it to the storage. Only a
// regular file is written: a FIFO or a device at path is an error, never a wait.
Done writeFile(const std::string& path, std::string_view data, mode_t mode);

// A file written in place piece by piece, by the rules of writeFile: created with mode or
// truncated, never through a symbolic link, only a regular file. finish() flushes it to the
// storage and closes it; a writer dropped unfinished just closes it.
class FileWriter {
 public:
  static Result<FileWriter> open(const std::string& path, mode_t mode);
  Done write(std::string_view data);
  Done finish();

 private:
  FileWriter(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};
// Flushes a directory's entries (a rename or a new file in it) to the storage.
Done syncDir(const std::string& dir);
std::string join(std::string_view dir, std::string_view name);
std::string dirName(const std::string& path);

}  // namespace ztv::fs
