// The download of one media file, streamed into its part and never held in memory.
#include "media/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "net/http.hpp"
#include "media/peers.hpp"
#include "media/urls.hpp"

namespace ztv::media {

const Error ErrRefused("not cached");
const Error ErrUnfit(std::string("not cached"), ErrRefused);
const Error ErrPaused("paused for other downloads");

namespace {

// Free space is checked again after every this many bytes written.
constexpr std::uint64_t kRoomCheckEvery = 8u << 20;
constexpr std::size_t kMaxHeaderValue = 256;

std::string headerOf(const net::HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v.size() <= kMaxHeaderValue && !net::hasControlCharacters(v) ? v : std::string();
  }
  return {};
}

// "bytes first-last/total": first and total; none when malformed or the total is unknown.
std::optional<std::pair<std::uint64_t, std::uint64_t>> contentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = unsignedNumber(v.substr(0, dash));
  auto total = unsignedNumber(v.substr(slash + 1));
  if (!first || !total) return std::nullopt;
  return std::make_pair(*first, *total);
}

Error refused(const std::string& why) { return Error::wrap(why, ErrRefused); }
Error unfit(const std::string& why) { return Error::wrap(why, ErrUnfit); }

// An encoded answer (gzip and the like) is decoded on the way in: its bytes are not the
// representation a Range counts in, nor is its Content-Length the stored size.
bool encoded(const net::HttpHeaders& headers) {
  std::string coding = toLower(headerOf(headers, "content-encoding"));
  return !coding.empty() && coding != "identity";
}

// The state of one transfer, shared by the answer and body callbacks.
class Transfer {
 public:
  Transfer(const std::string& dir, const std::string& url, const std::string& name, const FetchLimits& limits,
           const MakeRoom& room, const Yield& yield)
      : dir_(dir), url_(url), name_(name), limits_(limits), room_(room), yield_(yield) {}
  ~Transfer() { closeFile(); }

  // A resumable part: its record matches the URL and names a validator.
  void preparePart(std::vector<std::string>& conditions, const std::optional<Meta>& current) {
    auto pm = readMeta(partMetaPath(dir_, name_));
    struct stat st{};
    bool resumable = pm && pm->URL == url_ && (!pm->ETag.empty() || !pm->LastModified.empty()) &&
                     ::lstat(partPath(dir_, name_).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (resumable) {
      have_ = static_cast<std::uint64_t>(st.st_size);
      part_ = *pm;
      conditions.push_back("Range: bytes=" + std::to_string(have_) + "-");
      conditions.push_back("If-Range: " + (!pm->ETag.empty() ? pm->ETag : pm->LastModified));
      return;
    }
    dropPart();
    if (!current) return;
    if (!current->ETag.empty()) conditions.push_back("If-None-Match: " + current->ETag);
    if (!current->LastModified.empty()) conditions.push_back("If-Modified-Since: " + current->LastModified);
    revalidating_ = true;
  }

  Done onAnswer(long status, const net::HttpHeaders& headers) {
    if (status == 304 && revalidating_) {
      notModified_ = true;
      return {};
    }
    if ((status == 206 && have_ > 0) || status == 200) {
      if (auto type = headerOf(headers, "content-type"); !isPassiveMedia(type)) {
        dropPart();
        return fail(unfit("not passive media: " + type.substr(0, 80)));
      }
    }
    if (status == 206 && have_ > 0) return resume(headers);
    if (status == 200) return restart(headers);
    if (status == 416) dropPart();  // the part no longer lies within the file
    return fail("unexpected status " + std::to_string(status));
  }

  Done onBody(std::string_view piece) {
    if (!fd_.open()) return fail("body without an answer");
    // Counted on the bytes written (decoded ones included), whatever the answer declared.
    if (written_ + piece.size() > limits_.maxBytes) {
      return fail(unfit("larger than the cache's cap of " + std::to_string(limits_.maxBytes) + " bytes"));
    }
    while (!piece.empty()) {
      ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(refused(std::string("write: ") + std::strerror(errno)));
      piece.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    if (written_ - lastRoomCheck_ >= kRoomCheckEvery) {
      lastRoomCheck_ = written_;
      if (auto st = room_(std::max(expected_, written_), written_); !st) return st;
    }
    bool whole = lengthKnown_ && written_ >= expected_;
    if (yield_ && !whole && yield_(resumable())) return fail(ErrPaused);
    return {};
  }

  Result<Fetched> finish(const Context& ctx, const Result<net::HttpResult>& res) {
    if (notModified_) return Fetched{true, {}};
    if (!res) {
      closeFile();
      if (is(res.error(), ErrRefused)) dropPart();
      return fail(res.error());
    }
    if (!fd_.open()) return fail("no answer");
    if (!lengthKnown_) {
      // Only now is the size known: the whole cache's cap counts it like a declared one.
      if (auto st = room_(written_, written_); !st) {
        dropPart();
        return fail(st.error());
      }
    } else if (written_ != expected_) {
      closeFile();
      dropPart();
      return fail("length mismatch: " + std::to_string(written_) + " bytes of " + std::to_string(expected_));
    }
    if (::fsync(fd_.get()) != 0) {
      closeFile();
      return fail(std::string("fsync: ") + std::strerror(errno));
    }
    closeFile();
    auto digest = fileDigest(ctx, partPath(dir_, name_));
    if (!digest) return fail(digest.error());
    Meta meta = part_;
    meta.Size = static_cast<std::int64_t>(written_);
    meta.SHA256 = *digest;
    meta.Fetched = Time::now().sec;
    return Fetched{false, meta};
  }

 private:
  Done resume(const net::HttpHeaders& headers) {
    auto range = contentRange(headerOf(headers, "content-range"));
    if (!range || range->first != have_) {
      dropPart();
      return fail("range answer does not continue the part");
    }
    // An origin that ignored If-Range may send the rest of another version: its validators
    // must be the part's, or the file would be two versions spliced together.
    std::string etag = headerOf(headers, "etag"), modified = headerOf(headers, "last-modified");
    if ((!part_.ETag.empty() && etag != part_.ETag) || (!part_.LastModified.empty() && modified != part_.LastModified)) {
      dropPart();
      return fail("range answer of another version than the part's; starting over");
    }
    if (encoded(headers)) {
      dropPart();
      return fail("range answer of an encoded representation; starting over");
    }
    if (auto st = admit(range->second); !st) return st;
    fd_ = Fd(::open(partPath(dir_, name_).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    lengthKnown_ = true;
    if (!fd_.open()) return fail(std::string("open part: ") + std::strerror(errno));
    written_ = have_;
    lastRoomCheck_ = have_;
    return {};
  }

  // A whole answer (also to a Range request whose validator no longer matched): from zero.
  Done restart(const net::HttpHeaders& headers) {
    dropPart();
    encoded_ = encoded(headers);
    auto length = encoded_ ? std::nullopt : unsignedNumber(headerOf(headers, "content-length"));
    lengthKnown_ = length.has_value();
    if (auto st = admit(length.value_or(0)); !st) return st;
    part_ = Meta{url_, static_cast<std::int64_t>(length.value_or(0)), {}, headerOf(headers, "etag"),
                 headerOf(headers, "last-modified"), headerOf(headers, "content-type"), 0};
    // Recorded before any byte, so that a part cut by a power loss can be resumed; a decoded
    // part is recorded without validators, so that it is started over instead.
    Meta record = part_;
    if (encoded_) record.ETag = record.LastModified = "";
    if (auto st = writeMeta(partMetaPath(dir_, name_), record); !st) return fail(refused(st.error().text()));
    fd_ = Fd(::open(partPath(dir_, name_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.open()) return fail(refused(std::string("create part: ") + std::strerror(errno)));
    return {};
  }

  Done admit(std::uint64_t total) {
    if (total > limits_.maxBytes) {
      return fail(unfit("file of " + std::to_string(total) + " bytes is larger than the cache's cap of " +
                          std::to_string(limits_.maxBytes)));
    }
    expected_ = total;
    return room_(total, have_);
  }

  bool resumable() const { return !encoded_ && (!part_.ETag.empty() || !part_.LastModified.empty()); }

  void dropPart() {
    closeFile();
    ::unlink(partPath(dir_, name_).c_str());
    ::unlink(partMetaPath(dir_, name_).c_str());
    have_ = 0;
  }

  void closeFile() {
    fd_.reset();
  }

  const std::string& dir_;
  const std::string& url_;
  const std::string& name_;
  const FetchLimits& limits_;
  const MakeRoom& room_;
  const Yield& yield_;
  Meta part_;
  Fd fd_;
  std::uint64_t have_ = 0, written_ = 0, expected_ = 0, lastRoomCheck_ = 0;
  bool revalidating_ = false, notModified_ = false;
  bool encoded_ = false, lengthKnown_ = false;
};

}  // namespace

Result<Fetched> fetch(const Context& ctx, const std::string& dir, const std::string& url,
                      const std::optional<Meta>& current, const FetchLimits& limits, const MakeRoom& room,
                      const Yield& yield) {
  std::string name = EntryName(url);
  Transfer t(dir, url, name, limits, room, yield);
  net::HttpRequest req;
  req.url = url;
  req.timeout = limits.timeout;
  req.limit = std::numeric_limits<std::size_t>::max();
  req.stallTime = limits.stallTime;
  req.stallBytes = limits.stallBytes;
  req.caFile = limits.caFile;
  req.shownURL = ShownURL(url);
  // Stored bytes must be what the page shows: no encoding is asked for, and one sent all the
  // same is decoded (and counted against the cap as decoded).
  req.acceptEncoding = "identity";
  PeerGuard guard(limits.ownPorts);
  req.onConnect = [&guard](const std::string& ip, int port, const std::string& localIp, const std::string& hopURL) -> Done {
    if (auto st = guard.check(ip, port, localIp); !st) return fail(unfit(ShownURL(hopURL) + " is " + st.error().text()));
    // Through a proxy the address above is the proxy's: an address written in the URL itself is
    // checked as well.
    if (auto st = guard.checkURL(hopURL); !st) return fail(unfit(ShownURL(hopURL) + " is " + st.error().text()));
    return {};
  };
  t.preparePart(req.conditions, current);
  req.onAnswer = [&t](long status, const net::HttpHeaders& headers) { return t.onAnswer(status, headers); };
  req.sink = [&t](std::string_view piece) { return t.onBody(piece); };
  return t.finish(ctx, net::httpDo(ctx, req));
}

}  // namespace ztv::media
