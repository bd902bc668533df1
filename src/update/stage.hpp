// Staging a new executable: written to its file as it downloads and hashed on the way, then
// checked against the manifest before anything installs it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "update/lifecycle.hpp"
#include "update/update.hpp"

namespace ztv::update {

// Downloads the manifest's URL into path (mode 0755, never through a link), resuming a part of
// the same manifest that an earlier try left, and accepts it only when it holds at most
// kExecutableLimit bytes whose SHA-256 digest is the manifest's and whose Ed25519 signature by
// publicKey is the manifest's. Then the file is on the storage and its digest is returned in
// lower case. A download that failed keeps a part it can resume (with its record beside it);
// any other failure leaves nothing. The answers: the download's error, "sha256 mismatch" or
// "signature verification failed". Each step is told to step once its files are written: Fetch,
// Cut, Dropped, Completed, Refused, Verified.
Result<std::string> stageVerified(const Context& ctx, Downloader& downloader, const Manifest& manifest,
                                  const std::string& publicKey, const std::string& path,
                                  const std::function<void(Event)>& step);
// The record of what a part at path is of (the manifest and the origin's validators).
std::string partRecordPath(const std::string& path);

}  // namespace ztv::update
