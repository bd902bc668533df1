// Staging a new executable and the checks it must pass (SHA-256 and Ed25519 over its bytes).
// The executable goes straight from the network to its staging file: up to 200 MiB never sit in
// the agent's memory, on a board where Chromium needs every megabyte. A cut download is resumed
// where it stopped, at once while the origin keeps delivering and at the next try of the same
// manifest otherwise, so a slow and flaky uplink still gets there.
#include "update/stage.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/base64.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/json_table.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "net/download.hpp"

namespace ztv::update {

namespace {

// What a part of the staging file is of: a resume continues it only for the same manifest and
// while the origin names the same version of the file.
struct PartRecord {
  std::string URL;
  std::string SHA256;
  std::string ETag;
  std::string LastModified;
};
constexpr auto kPartRecord =
    json::table(json::field("url", &PartRecord::URL), json::field("sha256", &PartRecord::SHA256),
                json::fieldOmit("etag", &PartRecord::ETag),
                json::fieldOmit("last_modified", &PartRecord::LastModified));
Done decode(const json::Node& n, PartRecord& v) { return json::decodeRecord(n, v, kPartRecord); }
void encode(json::Writer& w, const PartRecord& v) { json::encodeRecord(w, v, kPartRecord); }

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Plain Ed25519 (no pre-hashing, no context): the digest argument of the verify call is null.
bool ed25519Verify(std::string_view publicKey, std::string_view signature, std::string_view message) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// An answer of the origin that another try at once would get again.
const Error ErrAnswer("download answer");

// The part's validators when its record is this manifest's and it holds bytes; none otherwise.
net::Validators resumable(const std::string& path, const Manifest& manifest) {
  auto text = fs::readFile(partRecordPath(path), 4096);
  PartRecord r;
  if (!text || !json::decodeText(*text, r) || r.URL != manifest.URL || !equalIgnoringCase(r.SHA256, manifest.SHA256) ||
      net::partSize(path) == 0) {
    return {};
  }
  return {r.ETag, r.LastModified};
}

void removePart(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink(partRecordPath(path).c_str());
}

// A link or another non-file in the staging file's place is refused, never followed or removed.
Done regularOrAbsent(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  return fail("open " + path + ": not a regular file");
}

// The whole file, read through one read-only mapping that the kernel pages in (and drops again)
// instead of the agent holding a copy: its digest first, then its Ed25519 signature, which reads
// the whole message at once.
Result<std::string> verifyFile(const std::string& path, const Manifest& manifest, const std::string& publicKey) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open()) return fail("open " + path + ": " + std::strerror(errno));
  struct stat st{};
  bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  auto size = static_cast<std::size_t>(st.st_size);
  void* map = regular && size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0) : nullptr;
  fd.reset();
  if (!regular || map == MAP_FAILED) return fail("read " + path + ": cannot map it");
  std::string_view bytes(static_cast<const char*>(map), map ? size : 0);
  auto verdict = [&]() -> Result<std::string> {
    std::string digest = sha256Hex(bytes);
    if (!equalIgnoringCase(digest, manifest.SHA256)) return fail("sha256 mismatch");
    auto signature = base64Decode(manifest.Signature);
    if (!signature || !ed25519Verify(publicKey, *signature, bytes)) return fail("signature verification failed");
    return digest;
  }();
  if (map) ::munmap(map, size);
  return verdict;
}

// The most attempts of one download run; a cut that added bytes is retried at once up to this.
constexpr int kTriesPerRun = 16;

// One download of the executable into path, as many attempts as keep delivering: each one
// that added to a resumable part is followed at once by another from where it stopped, and one
// that had to drop the part starts over. The part is recorded before its first byte.
Done download(const Context& ctx, Downloader& downloader, const Manifest& manifest, const std::string& path,
              const std::function<void(Event)>& step) {
  net::FileDownload d;
  d.request.url = manifest.URL;
  d.partPath = path;
  d.mode = 0755;
  d.maxBytes = kExecutableLimit;
  d.statusError = [](long status) { return Error("download: HTTP " + std::to_string(status), ErrAnswer); };
  d.onStart = [&](const net::Start& start) -> Done {
    if (start.status != 200) return {};
    if (!start.resumable) {
      ::unlink(partRecordPath(path).c_str());
      return {};
    }
    json::Writer w;
    encode(w, PartRecord{manifest.URL, manifest.SHA256, start.validators.etag, start.validators.lastModified});
    return fs::writeAtomic(partRecordPath(path), w.out(), 0640);
  };
  auto transport = [&downloader](const Context& c, const net::HttpRequest& req) { return downloader.Transfer(c, req); };
  for (int tries = 1;; ++tries) {
    step(Event::Fetch);
    d.resume = resumable(path, manifest);
    std::uint64_t before = d.resume.any() ? net::partSize(path) : 0;
    auto got = net::downloadFile(ctx, d, transport);
    if (got) return {};
    Error err = got.error();
    if (is(err, net::ErrTooLarge)) return fail("download: larger than " + std::to_string(kExecutableLimit) + " bytes");
    bool progress = !is(err, ErrAnswer) && resumable(path, manifest).any() && net::partSize(path) > before;
    // An origin that cuts every answer after a few bytes, or changes the file at every try,
    // must not hold the update loop for good: the part stays for the next check.
    if (ctx.done() || tries >= kTriesPerRun || !(progress || is(err, net::ErrStartOver))) return fail(err);
    step(Event::Cut);
  }
}

}  // namespace

std::string partRecordPath(const std::string& path) { return path + ".meta"; }

Result<std::string> stageVerified(const Context& ctx, Downloader& downloader, const Manifest& manifest,
                                  const std::string& publicKey, const std::string& path,
                                  const std::function<void(Event)>& step) {
  if (auto st = regularOrAbsent(path); !st) return fail(st.error());
  if (auto st = download(ctx, downloader, manifest, path, step); !st) {
    // Kept for the next try of this manifest when it can be resumed; gone otherwise.
    if (!resumable(path, manifest).any()) removePart(path);
    step(Event::Dropped);
    return fail(st.error());
  }
  step(Event::Completed);
  auto verified = verifyFile(path, manifest, publicKey);
  if (!verified) {
    removePart(path);
    step(Event::Refused);
    return verified;
  }
  ::unlink(partRecordPath(path).c_str());
  step(Event::Verified);
  return verified;
}

}  // namespace ztv::update
