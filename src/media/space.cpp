// Eviction order and free space.
#include "media/space.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace ztv::media {

// Plans evictions on running totals without touching the disk: counts all entries, sets the
// referenced ones aside, then drops the oldest until the new file fits. An empty list means it
// fits already; no value means it cannot.
std::optional<std::vector<std::string>> planEviction(std::vector<Stored> stored, std::uint64_t incoming, const Room& room) {
  std::uint64_t used = 0;
  for (const auto& s : stored) used += s.size;
  std::uint64_t freeBytes = room.freeBytes;
  // The reserve is compared before it is subtracted, because unsigned 400 - 500 would wrap to a
  // huge number and seem to fit.
  auto fits = [&] { return used + incoming <= room.cap && freeBytes >= room.reserve && freeBytes - room.reserve >= incoming; };
  std::vector<std::string> out;
  if (fits()) return out;
  std::erase_if(stored, [](const Stored& s) { return s.referenced; });
  std::sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) {
    return a.lastShown != b.lastShown ? a.lastShown < b.lastShown : a.name < b.name;
  });
  for (const auto& s : stored) {
    out.push_back(s.name);
    used -= s.size;
    freeBytes += s.size;
    if (fits()) return out;
  }
  return std::nullopt;
}

std::uint64_t freeSpace(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace ztv::media
