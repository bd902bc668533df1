// The cache's room: which entries go when a new file needs space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ztv::media {

struct Stored {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t lastShown = 0;  // Unix seconds
  bool referenced = false;     // the stored desired state can show it
};

struct Room {
  std::uint64_t cap = 0;        // the most bytes the entries may take together
  std::uint64_t reserve = 0;    // free bytes the file system must keep
  std::uint64_t freeBytes = 0;  // free bytes now
};

// The entries to remove so that `incoming` more bytes fit within the cap and leave the reserve
// free: only entries no longer referenced, the least recently shown first. None when removing
// all of them would not be enough (nothing referenced is ever removed for another file).
std::optional<std::vector<std::string>> planEviction(std::vector<Stored> stored, std::uint64_t incoming, const Room& room);

// Free bytes for an unprivileged writer on the file system of path; 0 when unknown.
std::uint64_t freeSpace(const std::string& path);

}  // namespace ztv::media
