// The cache's complete entries turned into the local server's files and addresses.
#include "agent/media_source.hpp"

#include "net/http_date.hpp"

namespace ztv::agent {

namespace {

// Adapts the media cache to the interface the local server asks for files: LocalURL hands out the
// address of an entry, and Open later turns the name in that address back into an open file with
// its headers' facts.
class CacheSource final : public local::MediaSource {
 public:
  explicit CacheSource(std::shared_ptr<media::Cache> cache) : cache_(std::move(cache)) {}

  std::string LocalURL(std::string_view url) override {
    // An empty name is passed on without the prefix, so callers can test for empty instead of
    // getting a bare prefix that names no file.
    std::string name = cache_->LocalName(url);
    return name.empty() ? name : std::string(local::kMediaPrefix) + name;
  }

  std::optional<local::MediaFile> Open(std::string_view name) override {
    auto entry = cache_->Open(name);
    if (!entry) return std::nullopt;
    const media::Meta& meta = entry->meta;
    auto size = static_cast<std::uint64_t>(meta.Size);
    // Only the descriptor is moved out of the entry, so meta stays valid for the facts below.
    auto body = std::make_shared<const local::FileBody>(std::move(entry->fd), 0, size);
    local::FileFacts facts{size, meta.ContentType.empty() ? "application/octet-stream" : meta.ContentType,
                           net::parseHTTPDate(meta.LastModified), meta.ETag};
    return local::MediaFile{std::move(body), std::move(facts)};
  }

  std::uint64_t Changes() override { return cache_->Changes(); }

 private:
  std::shared_ptr<media::Cache> cache_;
};

}  // namespace

std::shared_ptr<local::MediaSource> servedFrom(std::shared_ptr<media::Cache> cache) {
  return std::make_shared<CacheSource>(std::move(cache));
}

}  // namespace ztv::agent
