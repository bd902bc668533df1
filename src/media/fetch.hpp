// One download of a media URL into its entry's ".part": resumed with a Range request guarded by
// the validator, or revalidated with conditional headers when a complete entry exists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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
};

// Asked before bytes are written: the size still to come (0 when unknown, or to check free space
// during the transfer). An error refuses the file.
using MakeRoom = std::function<Done(std::uint64_t bytes)>;

struct Fetched {
  bool notModified = false;  // the complete entry is still current
  Meta meta;                 // otherwise the record of the finished part, digest included
};

// An error that refuses the file for good (too large, no room): its part is removed and no
// resume is tried; its text says why.
extern const Error ErrRefused;

// Downloads url into dir/<name>.part. The finished part is fsynced and described by the result;
// the caller commits it (commitPart). An interrupted download keeps its part for a resume.
Result<Fetched> fetch(const Context& ctx, const std::string& dir, const std::string& url,
                      const std::optional<Meta>& current, const FetchLimits& limits, const MakeRoom& room);

}  // namespace ztv::media
