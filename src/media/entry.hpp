// The cache directory on disk: one entry is "<name>" (the bytes) beside "<name>.meta" (what the
// origin said of them and their digest); a download in progress is "<name>.part" beside
// "<name>.part.meta" (the validators a resume must match). Nothing is followed through a link.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/log.hpp"

namespace ztv::media {

struct Meta {
  std::string URL;
  std::int64_t Size = 0;
  std::string SHA256;  // hexadecimal; empty in a part's record
  std::string ETag;
  std::string LastModified;
  std::string ContentType;
  std::int64_t Fetched = 0;  // Unix seconds
};
Done decode(const json::Node& n, Meta& v);
// Whether an answer of this Content-Type may become an entry: passive media the shell page can
// show (an image, a video or a sound; an untyped or generic binary answer too, which is served as
// such). Markup, script and SVG (which can script) are not.
bool isPassiveMedia(std::string_view contentType);
void encode(json::Writer& w, const Meta& v);

std::string dataPath(const std::string& dir, const std::string& name);
std::string metaPath(const std::string& dir, const std::string& name);
std::string partPath(const std::string& dir, const std::string& name);
std::string partMetaPath(const std::string& dir, const std::string& name);

Result<Meta> readMeta(const std::string& path);
Done writeMeta(const std::string& path, const Meta& meta);  // atomically
// SHA-256 in hexadecimal of a regular file (never through a link), read in pieces; ctx cuts it short.
Result<std::string> fileDigest(const Context& ctx, const std::string& path);
// Clears the way for an entry's files: a directory or another non-file named like one of them,
// which a download would fail to replace at every try, is removed (a directory that is not empty
// is renamed aside, its contents untouched).
void clearWay(const std::string& dir, const std::string& name, const Logger& log);
// Removes an entry's files, complete and partial.
void removeEntry(const std::string& dir, const std::string& name);
// Makes the finished part the entry: part renamed over the data, its record written, the
// directory flushed, the part's record removed. A power cut at any point leaves either the old
// entry, the new one, or a pair the start-up check drops.
Done commitPart(const std::string& dir, const std::string& name, const Meta& meta);

// What start-up found in the cache directory.
struct Found {
  std::map<std::string, Meta> entries;       // complete and checked, by name
  std::map<std::string, std::int64_t> shown;  // the data file's modification time, by name
};
// Makes dir a directory of our own (a file or a link in its place is removed, never followed),
// then checks every file: odd names, links and other non-files, stray ".tmp" twins, parts without
// a record, records without data and entries whose size or digest differ are removed.
Found scanDir(const Context& ctx, const std::string& dir, const Logger& log, bool checkDigests);
// The dir as a directory of our own, recreated when something else took its place.
Done ensureDir(const std::string& dir, const Logger& log);
// Removes every file of the cache directory (unpairing).
void emptyDir(const std::string& dir);

}  // namespace ztv::media
