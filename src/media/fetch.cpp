// The download of one media file through the one download path, with the cache's own rules.
#include "media/fetch.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/time.hpp"
#include "net/download.hpp"
#include "media/peers.hpp"
#include "media/urls.hpp"

namespace ztv::media {

const Error ErrRefused("not cached");
const Error ErrUnfit(std::string("not cached"), ErrRefused);
const Error ErrPaused("paused for other downloads");

namespace {

// Free space is checked again after every this many bytes written.
constexpr std::uint64_t kRoomCheckEvery = 8u << 20;

Error refused(const std::string& why) { return Error::wrap(why, ErrRefused); }
Error unfit(const std::string& why) { return Error::wrap(why, ErrUnfit); }

// The cache's own rules on one download: only passive media, the cap and the room, its record
// of the part (a Meta) and giving way to other files.
class Rules {
 public:
  Rules(const std::string& dir, const std::string& url, const std::string& name, const FetchLimits& limits,
        const MakeRoom& room, const Yield& yield)
      : dir_(dir), url_(url), name_(name), limits_(limits), room_(room), yield_(yield) {}

  // The part's validators when its record is of this URL; a part without them is started over.
  net::Validators resumable() {
    auto pm = readMeta(partMetaPath(dir_, name_));
    if (!pm || pm->URL != url_ || (pm->ETag.empty() && pm->LastModified.empty()) ||
        net::partSize(partPath(dir_, name_)) == 0) {
      dropPart();
      return {};
    }
    part_ = *pm;
    return {pm->ETag, pm->LastModified};
  }

  Done accept(const net::HttpHeaders& headers) {
    if (auto type = net::headerOf(headers, "content-type"); !isPassiveMedia(type)) {
      dropPart();
      return fail(unfit("not passive media: " + type.substr(0, 80)));
    }
    return {};
  }

  Done onStart(const net::Start& start) {
    total_ = start.total;
    resumable_ = start.resumable;
    lastRoomCheck_ = start.offset;
    if (start.status != 206) ::unlink(partMetaPath(dir_, name_).c_str());
    if (auto st = admit(start.total.value_or(0), start.offset); !st) return st;
    if (start.status == 206) return {};
    part_ = Meta{url_, static_cast<std::int64_t>(start.total.value_or(0)), {}, start.validators.etag,
                 start.validators.lastModified, net::headerOf(*start.headers, "content-type"), 0};
    // Recorded before any byte, so that a part cut by a power loss can be resumed; a decoded
    // part is recorded without validators, so that it is started over instead.
    Meta record = part_;
    if (!start.resumable) record.ETag = record.LastModified = "";
    if (auto st = writeMeta(partMetaPath(dir_, name_), record); !st) return fail(refused(st.error().text()));
    return {};
  }

  Done onWritten(std::uint64_t written) {
    if (written - lastRoomCheck_ >= kRoomCheckEvery) {
      lastRoomCheck_ = written;
      if (auto st = room_(std::max(total_.value_or(0), written), written); !st) return st;
    }
    bool whole = total_ && written >= *total_;
    if (yield_ && !whole && yield_(resumable_)) return fail(ErrPaused);
    return {};
  }

  Result<Fetched> finish(const Context& ctx, Result<net::Downloaded> res) {
    if (!res) {
      Error err = res.error();
      if (is(err, net::ErrTooLarge)) {
        err = unfit("larger than the cache's cap of " + std::to_string(limits_.maxBytes) + " bytes");
      } else if (is(err, net::ErrPartFile)) {
        err = refused(err.text());
      }
      if (is(err, ErrRefused)) dropPart();
      return fail(err);
    }
    if (res->notModified) return Fetched{true, {}};
    if (!total_) {
      // Only now is the size known: the whole cache's cap counts it like a declared one.
      if (auto st = room_(res->size, res->size); !st) {
        dropPart();
        return fail(st.error());
      }
    }
    auto digest = fileDigest(ctx, partPath(dir_, name_));
    if (!digest) return fail(digest.error());
    Meta meta = part_;
    meta.Size = static_cast<std::int64_t>(res->size);
    meta.SHA256 = *digest;
    meta.Fetched = Time::now().sec;
    return Fetched{false, meta};
  }

 private:
  Done admit(std::uint64_t total, std::uint64_t onDisk) {
    if (total > limits_.maxBytes) {
      return fail(unfit("file of " + std::to_string(total) + " bytes is larger than the cache's cap of " +
                          std::to_string(limits_.maxBytes)));
    }
    return room_(total, onDisk);
  }

  void dropPart() {
    ::unlink(partPath(dir_, name_).c_str());
    ::unlink(partMetaPath(dir_, name_).c_str());
  }

  const std::string& dir_;
  const std::string& url_;
  const std::string& name_;
  const FetchLimits& limits_;
  const MakeRoom& room_;
  const Yield& yield_;
  Meta part_;
  std::optional<std::uint64_t> total_;
  std::uint64_t lastRoomCheck_ = 0;
  bool resumable_ = false;
};

}  // namespace

Result<Fetched> fetch(const Context& ctx, const std::string& dir, const std::string& url,
                      const std::optional<Meta>& current, const FetchLimits& limits, const MakeRoom& room,
                      const Yield& yield) {
  std::string name = EntryName(url);
  Rules rules(dir, url, name, limits, room, yield);
  net::FileDownload d;
  d.request.url = url;
  d.request.timeout = limits.timeout;
  d.request.stallTime = limits.stallTime;
  d.request.stallBytes = limits.stallBytes;
  d.request.caFile = limits.caFile;
  d.request.shownURL = ShownURL(url);
  PeerGuard guard(limits.ownPorts);
  d.request.onConnect = [&guard](const std::string& ip, int port, const std::string& localIp,
                                 const std::string& hopURL) -> Done {
    if (auto st = guard.check(ip, port, localIp); !st) return fail(unfit(ShownURL(hopURL) + " is " + st.error().text()));
    // Through a proxy the address above is the proxy's: an address written in the URL itself is
    // checked as well.
    if (auto st = guard.checkURL(hopURL); !st) return fail(unfit(ShownURL(hopURL) + " is " + st.error().text()));
    return {};
  };
  d.partPath = partPath(dir, name);
  d.mode = 0600;
  d.resume = rules.resumable();
  if (!d.resume.any() && current) d.revalidate = {current->ETag, current->LastModified};
  d.maxBytes = limits.maxBytes;
  d.accept = [&rules](long, const net::HttpHeaders& headers) { return rules.accept(headers); };
  d.onStart = [&rules](const net::Start& start) { return rules.onStart(start); };
  d.onWritten = [&rules](std::uint64_t written) { return rules.onWritten(written); };
  return rules.finish(ctx, net::downloadFile(ctx, d));
}

}  // namespace ztv::media
