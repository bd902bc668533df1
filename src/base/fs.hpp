// Files of the state directory: whole-file reads, directory creation and atomic replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ztv::fs {

Result<std::string> readFile(const std::string& path);
// Creates path and its missing parents with the given mode (existing directories are kept).
Done mkdirAll(const std::string& path, mode_t mode);
// Writes data to path + ".tmp" (created with mode, or truncated) and renames it over path,
// so readers see either the old or the new file, never a part of one.
Done writeAtomic(const std::string& path, std::string_view data, mode_t mode);
// Writes data in place (created with mode, or truncated).
Done writeFile(const std::string& path, std::string_view data, mode_t mode);
std::string join(std::string_view dir, std::string_view name);
std::string dirName(const std::string& path);

}  // namespace ztv::fs
