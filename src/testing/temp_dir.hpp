// A fresh directory under the system's temporary directory, removed with everything in it when the
// object goes (with std::filesystem: no shell, so a strange path cannot turn into a command).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ztv::testing {

class TempDir {
 public:
  // tag names the directory ("<tmp>/<tag>-XXXXXX") so a leftover tells which test made it.
  explicit TempDir(std::string_view tag = "ztv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path/name (name may contain slashes); nothing is created.
  std::string file(std::string_view name) const;
  // Writes text to path/name with the given mode and returns its path ("" when the write failed).
  std::string write(std::string_view name, std::string_view text, mode_t mode = 0600) const;

 private:
  std::string path_;
};

}  // namespace ztv::testing
