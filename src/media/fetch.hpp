// One download of a media URL into its entry's ".part" through the one download path
// (net/download.hpp): resumed with a Range request guarded by the validator, or revalidated
// with conditional headers when a complete entry exists; the cache's own rules ride along.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "media/entry.hpp"

namespace ztv::media {

struct FetchLimits {
  std::uint64_t maxBytes = 0;  // a larger file is refused
  Duration timeout = std::chrono::hours(1);
  Duration stallTime = std::chrono::seconds(60);  // fewer than stallBytes a second for this long fails
  long stallBytes = 1024;
  std::string caFile;  // trusted besides the system's CAs; tests only
  // Ports of this machine's own services (the agent's server, DevTools): never fetched from.
  std::vector<int> ownPorts;
};

// Asked before bytes are written and again as they arrive: size is the whole file's size as far
// as known (declared, or written so far), onDisk how much of it is already written (it took its
// free space already). An error refuses the file.
using MakeRoom = std::function<Done(std::uint64_t size, std::uint64_t onDisk)>;
// Asked now and then while the body arrives, with whether the part can be resumed: true pauses
// the download there (ErrPaused), keeping a resumable part for the next attempt.
using Yield = std::function<bool(bool resumable)>;

struct Fetched {
  bool notModified = false;  // the complete entry is still current
  Meta meta;                 // otherwise the record of the finished part, digest included
};

// An error that refuses the file (too large, no room, not passive media, a peer never fetched
// from): its part is removed and no resume is tried; its text says why.
extern const Error ErrRefused;
// A refusal that the same answer repeats at every try, whatever the room (larger than the cap,
// not passive media, a peer never fetched from); ErrRefused is in its chain.
extern const Error ErrUnfit;
// The download gave way to others (Yield); not a failure.
extern const Error ErrPaused;

// Downloads url into dir/<name>.part. The finished part is fsynced and described by the result;
// the caller commits it (commitPart). An interrupted download keeps its part for a resume.
Result<Fetched> fetch(const Context& ctx, const std::string& dir, const std::string& url,
                      const std::optional<Meta>& current, const FetchLimits& limits, const MakeRoom& room,
                      const Yield& yield = nullptr);

}  // namespace ztv::media
