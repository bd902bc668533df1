// Entry files of the cache directory and the start-up check.
#include "media/entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "base/fs.hpp"
#include "base/json_table.hpp"
#include "base/sha256.hpp"
#include "media/urls.hpp"
#include "net/content_type.hpp"

namespace ztv::media {

namespace {

using json::field;
using json::fieldOmit;
// The same table drives decode and encode, so a key is written and read back under one name.
// Renaming "url" here would leave existing records without a usable URL, and scanDir would drop
// their entries.
constexpr auto kMeta = json::table(field("url", &Meta::URL), field("size", &Meta::Size), fieldOmit("sha256", &Meta::SHA256),
                                   fieldOmit("etag", &Meta::ETag), fieldOmit("last_modified", &Meta::LastModified),
                                   fieldOmit("content_type", &Meta::ContentType), field("fetched", &Meta::Fetched));

constexpr std::size_t kMaxMeta = 64 * 1024;

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
Error sysError(std::string_view what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// The names start-up keeps, and the name of the entry each belongs to.
enum class Kind { Data, Meta, Part, PartMeta, Other };
// Splits at the first dot and always sets name, even for Other. With a valid entry name N,
// "N.part.meta" gives name N and rest ".part.meta", so PartMeta; "N.part.tmp" matches no suffix
// and is Other, which scanDir removes.
Kind kindOf(std::string_view file, std::string& name) {
  auto dot = file.find('.');
  name = std::string(file.substr(0, dot));
  if (!IsEntryName(name)) return Kind::Other;
  std::string_view rest = dot == std::string_view::npos ? "" : file.substr(dot);
  if (rest.empty()) return Kind::Data;
  if (rest == ".meta") return Kind::Meta;
  if (rest == ".part") return Kind::Part;
  if (rest == ".part.meta") return Kind::PartMeta;
  return Kind::Other;
}

// Regular files by name, each as lstat saw it; everything else is removed (a subdirectory is
// only logged: its contents are not ours to walk).
std::map<std::string, struct stat> listFiles(const std::string& dir, const Logger& log) {
  std::map<std::string, struct stat> files;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  // A directory that cannot be opened looks the same to the caller as an empty one.
  if (!d) return files;
  while (dirent* e = ::readdir(d.get())) {
    std::string file = e->d_name;
    if (file == "." || file == "..") continue;
    struct stat st{};
    std::string path = fs::join(dir, file);
    // lstat judges a link itself, not its target, so a link to a regular file falls through to the
    // unlink below. A file that has vanished since readdir is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      files[file] = st;
    } else if (S_ISDIR(st.st_mode)) {
      log.warn("media cache: directory left alone", {{"name", file.substr(0, 80)}});
    } else {
      ::unlink(path.c_str());
    }
  }
  return files;
}

}  // namespace

// Asked both when an answer arrives and when scanDir reads a stored record, so a stricter rule
// here also drops entries already on disk at the next start.
bool isPassiveMedia(std::string_view contentType) {
  std::string type = net::typeEssence(contentType);
  // Generic binary answers, as object stores often send, are kept and served as such.
  if (type.empty() || type == "application/octet-stream" || type == "binary/octet-stream") return true;
  return net::isPassiveMediaType(type);
}

Done decode(const json::Node& n, Meta& v) { return json::decodeRecord(n, v, kMeta); }
void encode(json::Writer& w, const Meta& v) { json::encodeRecord(w, v, kMeta); }

std::string dataPath(const std::string& dir, const std::string& name) { return fs::join(dir, name); }
std::string metaPath(const std::string& dir, const std::string& name) { return fs::join(dir, name + ".meta"); }
std::string partPath(const std::string& dir, const std::string& name) { return fs::join(dir, name + ".part"); }
std::string partMetaPath(const std::string& dir, const std::string& name) { return fs::join(dir, name + ".part.meta"); }

// Checks only that the record reads, parses and decodes. Whether it belongs to the file beside it
// is for the caller to compare, as scanDir and the download's resume do.
Result<Meta> readMeta(const std::string& path) {
  auto text = fs::readFile(path, kMaxMeta, fs::Links::Refuse);
  if (!text) return fail(text.error());
  auto node = json::parse(*text);
  if (!node) return fail(Error::wrap("record " + path, node.error()));
  Meta m;
  if (auto st = decode(*node, m); !st) return fail(Error::wrap("record " + path, st.error()));
  return m;
}

Done writeMeta(const std::string& path, const Meta& meta) {
  json::Writer w;
  encode(w, meta);
  // The record holds the whole URL, query and credentials included, like the state file.
  return fs::writeAtomic(path, w.out() + "\n", 0600);
}

Result<std::string> fileDigest(const Context& ctx, const std::string& path) {
  auto f = fs::openRegular(path, fs::Links::Refuse);
  if (!f) return fail(f.error());
  Sha256 hash;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    // Asked before every read, so a cancelled context stops the hashing within one 64 KiB piece,
    // also when signals keep interrupting read.
    if (ctx.done()) return fail(ctx.err());
    ssize_t n = ::read(f->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", path));
    if (n == 0) break;
    hash.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return hash.hex();
}

void clearWay(const std::string& dir, const std::string& name, const Logger& log) {
  for (const auto& path : {dataPath(dir, name), metaPath(dir, name), partPath(dir, name), partMetaPath(dir, name)}) {
    struct stat st{};
    // Absent paths and regular files need no clearing: a rename can replace a regular file.
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    bool gone = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) == 0 : ::unlink(path.c_str()) == 0;
    // Only a directory that rmdir refused gets here. It tries "N.aside-0", then "N.aside-1" and so
    // on up to 99, since rename fails onto a directory that has contents.
    for (int n = 0; !gone && S_ISDIR(st.st_mode) && n < 100; ++n) {
      gone = ::rename(path.c_str(), (path + ".aside-" + std::to_string(n)).c_str()) == 0;
    }
    log.warn("media cache: not a file; set aside", {{"name", path.substr(path.rfind('/') + 1)}, {"done", gone}});
  }
}

void removeEntry(const std::string& dir, const std::string& name) {
  // Results are ignored because some of the four are normally absent.
  for (const auto& p : {dataPath(dir, name), metaPath(dir, name), partPath(dir, name), partMetaPath(dir, name)}) {
    ::unlink(p.c_str());
  }
}

Done commitPart(const std::string& dir, const std::string& name, const Meta& meta) {
  std::string part = partPath(dir, name), data = dataPath(dir, name);
  // The data goes first and its record second; from here on the previous bytes are gone.
  if (::rename(part.c_str(), data.c_str()) != 0) return fail(sysError("rename", part));
  if (auto st = writeMeta(metaPath(dir, name), meta); !st) {
    ::unlink(data.c_str());
    // Data without its own record must not stay. A record left from the previous entry then has no
    // data and goes at the next scanDir.
    return st;
  }
  ::unlink(partMetaPath(dir, name).c_str());
  // Flushed last, so that the renames and the removal above are all covered.
  return fs::syncDir(dir);
}

Done ensureDir(const std::string& dir, const Logger& log) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // Removing a link removes the link only; what it pointed to is never touched.
    log.warn("media cache: not a directory; replacing it", {{"path", dir}});
    if (::unlink(dir.c_str()) != 0) return fail(sysError("remove", dir));
  }
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return fail(sysError("create", dir));
  // EEXIST was let through above, so what now stands at the path is looked at again: only a real
  // directory passes.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("create " + dir + ": not a directory");
  return {};
}

// Works in two passes: the first collects in keep what may stay, the second unlinks every other
// listed file. If ensureDir fails, nothing is deleted and the result is empty.
Found scanDir(const Context& ctx, const std::string& dir, const Logger& log, bool checkDigests) {
  Found found;
  if (auto st = ensureDir(dir, log); !st) {
    log.error("media cache", {{"err", st.error()}});
    return found;
  }
  auto files = listFiles(dir, log);
  std::set<std::string> keep;
  for (const auto& [file, st] : files) {
    std::string name;
    Kind kind = kindOf(file, name);
    if (kind == Kind::Data) {
      auto meta = readMeta(metaPath(dir, name));
      // An entry kept by an older version may hold markup: it is never served again.
      if (!meta || meta->Size != static_cast<std::int64_t>(st.st_size) || meta->URL.empty() ||
          EntryName(meta->URL) != name || !isPassiveMedia(meta->ContentType)) {
        // Leaving the file out of keep is enough: the data and its record both go in the second
        // pass.
        continue;
      }
      if (checkDigests) {
        auto digest = fileDigest(ctx, dataPath(dir, name));
        if (!digest || *digest != meta->SHA256) {
          if (!ctx.done()) log.warn("media cache: entry dropped", {{"url", ShownURL(meta->URL)}, {"reason", "digest differs"}});
          continue;
        }
      }
      // Entries and records from before were group-readable; only this process reads them.
      for (const auto& f : {file, name + ".meta"}) {
        // Any group or other bit triggers the change: 0640 & 077 is 040, so the file becomes 0600,
        // while 0600 & 077 is 0 and is left.
        if (files.count(f) && (files.at(f).st_mode & 077) != 0) ::chmod(fs::join(dir, f).c_str(), 0600);
      }
      found.entries[name] = *meta;
      found.shown[name] = st.st_mtim.tv_sec;
      keep.insert(file);
      // Records have no branch of their own: one survives only when its data or its part puts it
      // in keep.
      keep.insert(name + ".meta");
    } else if (kind == Kind::Part && files.count(name + ".part.meta")) {
      // Resumed by the next download of its URL, or dropped when that URL is no longer shown.
      keep.insert(file);
      keep.insert(name + ".part.meta");
    }
  }
  // Subdirectories never got into files, so this pass cannot touch them.
  for (const auto& [file, st] : files) {
    if (!keep.count(file)) ::unlink(fs::join(dir, file).c_str());
  }
  return found;
}

void emptyDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  // Names are gathered first and unlinked after the walk, because removing files during readdir
  // may change what it returns.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string file = e->d_name;
    struct stat st{};
    if (file == "." || file == ".." || ::lstat(fs::join(dir, file).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(file);
  }
  for (const auto& n : names) ::unlink(fs::join(dir, n).c_str());
}

}  // namespace ztv::media
