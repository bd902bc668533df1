// The executable goes straight from the network to its staging file: up to 200 MiB never sit in
// the agent's memory, on a board where Chromium needs every megabyte.
#include "update/stage.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/base64.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"

namespace ztv::update {

namespace {

// Ed25519 reads its whole message at once. A read-only mapping of the staged file lets the kernel
// page it in (and drop it again) instead of the agent holding a copy.
bool signatureMatches(const std::string& publicKey, std::string_view signature, const std::string& path,
                      std::size_t size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open()) return false;
  struct stat st{};
  bool same = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == size;
  if (!same || size == 0) return same && ed25519Verify(publicKey, signature, {});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  fd.reset();
  if (map == MAP_FAILED) return false;
  bool ok = ed25519Verify(publicKey, signature, std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return ok;
}

}  // namespace

Result<std::string> stageVerified(const Context& ctx, Downloader& downloader, const Manifest& manifest,
                                  const std::string& publicKey, const std::string& path) {
  auto opened = fs::FileWriter::open(path, 0755);
  if (!opened) return fail(opened.error());
  std::optional<fs::FileWriter> file(std::move(*opened));
  Sha256 hash;
  std::size_t size = 0;
  // One byte over the limit tells an oversize executable from one that fits exactly.
  auto downloaded = downloader.DownloadTo(ctx, manifest.URL, kExecutableLimit + 1, [&](std::string_view piece) {
    size += piece.size();
    hash.add(piece);
    return file->write(piece);
  });
  auto verified = [&]() -> Result<std::string> {
    if (!downloaded) return fail(downloaded.error());
    if (size > kExecutableLimit) return fail("download: larger than " + std::to_string(kExecutableLimit) + " bytes");
    std::string digest = hash.hex();
    if (!equalIgnoringCase(digest, manifest.SHA256)) return fail("sha256 mismatch");
    if (auto st = file->finish(); !st) return fail(st.error());
    auto signature = base64Decode(manifest.Signature);
    if (!signature || !signatureMatches(publicKey, *signature, path, size)) {
      return fail("signature verification failed");
    }
    return digest;
  }();
  if (!verified) {
    file.reset();
    ::unlink(path.c_str());
  }
  return verified;
}

}  // namespace ztv::update
