// The two pages built into the executable (generated from the web folder at build time).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ztv::local {

struct Asset {
  std::string_view name;  // file name in the web folder, "shell.html"
  std::string_view data;
  std::int64_t modUnix;   // modification time of the source file, Unix seconds
};

// Every embedded file, sorted by name.
std::span<const Asset> assets();
// The file of that name, or null.
const Asset* findAsset(std::string_view name);

}  // namespace ztv::local
