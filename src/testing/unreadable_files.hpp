// What can sit where the code expects one of its own files and must never be read through: a FIFO
// (a read would wait for a writer), a link to an endless device, a directory, and a file beyond the
// read cap. Each must fail the read at once, with bounded memory.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ztv::testing {

struct UnreadableFile {
  const char* name;
  std::function<bool(const std::string& path)> place;  // makes it at path; false when that failed
};

// The oversized file is `valid` padded with spaces past the cap, so only its size is wrong.
std::vector<UnreadableFile> unreadableFiles(const std::string& valid);

}  // namespace ztv::testing
