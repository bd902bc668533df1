#include "testing/temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>

#include "base/fs.hpp"

namespace ztv::testing {

TempDir::TempDir(std::string_view tag) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may have left a directory without write or search permission; give them back first,
  // or remove_all cannot go inside.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return fs::join(path_, name); }

std::string TempDir::write(std::string_view name, std::string_view text, mode_t mode) const {
  std::string path = file(name);
  if (!fs::mkdirAll(fs::dirName(path), 0700) || !fs::writeFile(path, text, mode)) return {};
  return path;
}

}  // namespace ztv::testing
