#include "testing/unreadable_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"

namespace ztv::testing {

std::vector<UnreadableFile> unreadableFiles(const std::string& valid) {
  return {
      {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"link to /dev/zero", [](const std::string& path) { return ::symlink("/dev/zero", path.c_str()) == 0; }},
      {"directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }},
      {"over the cap",
       [valid](const std::string& path) {
         return static_cast<bool>(fs::writeFile(path, valid + std::string(fs::kMaxFileBytes, ' '), 0600));
       }},
  };
}

}  // namespace ztv::testing
