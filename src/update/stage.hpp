// Staging a new executable: written to its file as it downloads and hashed on the way, then
// checked against the manifest before anything installs it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "update/update.hpp"

namespace ztv::update {

// Downloads the manifest's URL into path (mode 0755, never through a link) and accepts it only
// when it holds at most kExecutableLimit bytes whose SHA-256 digest is the manifest's and whose
// Ed25519 signature by publicKey is the manifest's. Then the file is on the storage and its
// digest is returned in lower case; on any failure the file is gone again. The answers: the
// download's error, "sha256 mismatch" or "signature verification failed".
Result<std::string> stageVerified(const Context& ctx, Downloader& downloader, const Manifest& manifest,
                                  const std::string& publicKey, const std::string& path);

}  // namespace ztv::update
