// Updater bookkeeping.
#include "update/update.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ztv::update {

using namespace std::chrono_literals;

Updater::Updater(std::string current, std::string binary, std::string stateDir, std::optional<std::string> key,
                 Logger log)
    : Current(std::move(current)), Binary(std::move(binary)), StateDir(std::move(stateDir)), PubKey(std::move(key)),
      Log(std::move(log)) {}

Result<std::unique_ptr<Updater>> Updater::New(std::string current, std::string stateDir, const std::string& publicKey,
                                              Logger log) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail("executable path: cannot read /proc/self/exe");
  std::optional<std::string> key;
  if (!publicKey.empty()) {
    auto raw = base64Decode(trimSpace(publicKey));
    if (!raw || raw->size() != 32) return fail("UPDATE_PUBKEY is not a base64 ed25519 public key");
    key = *raw;
  }
  return std::unique_ptr<Updater>(
      new Updater(std::move(current), std::string(buf, static_cast<size_t>(n)), std::move(stateDir), key, std::move(log)));
}

std::string Updater::pendingPath() const { return fs::join(StateDir, "update-pending"); }
std::string Updater::stagePath() const { return fs::join(fs::join(StateDir, "update"), "ztv-agent.new"); }

void Updater::Startup() {
  auto text = fs::readFile(pendingPath());
  if (!text) return;
  long n = 0;
  std::string t(trimSpace(*text));
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  if (!t.empty() && end && *end == '\0') n = v;
  if (n >= 3) {
    std::remove(pendingPath().c_str());
    if (rollback()) {
      Log.error("new agent failed to become healthy; rolled back to the previous binary");
      std::exit(3);
    }
    Log.error("new agent failed to become healthy and no rollback copy could be restored; keeping it");
    return;
  }
  (void)fs::writeFile(pendingPath(), std::to_string(n + 1), 0640);
}

bool Updater::rollback() {
  if (Sys) return Sys->RollbackAgent(Context::background().withTimeout(30s)).has_value();
  std::string prev = Binary + ".prev";
  return ::access(prev.c_str(), F_OK) == 0 && std::rename(prev.c_str(), Binary.c_str()) == 0;
}

void Updater::Healthy() {
  if (::access(pendingPath().c_str(), F_OK) != 0) return;
  std::remove(pendingPath().c_str());
  if (Sys) {
    (void)Sys->CommitAgent(Context::background().withTimeout(30s));
  } else {
    std::remove((Binary + ".prev").c_str());
  }
  Log.info("update confirmed healthy", {{"version", Current}});
}

}  // namespace ztv::update
