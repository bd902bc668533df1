// The updater: manifest checks, download, verification, staging and install, and the
// bookkeeping of a fresh executable across restarts (starts counted, health confirmed, rollback).
#include "update/update.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/json_table.hpp"
#include "base/strings.hpp"
#include "base/url_text.hpp"
#include "update/stage.hpp"

namespace ztv::update {

using namespace std::chrono_literals;

namespace {

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool isHttpURL(std::string_view url) {
  auto starts = [url](std::string_view scheme) {
    return url.size() > scheme.size() && equalIgnoringCase(url.substr(0, scheme.size()), scheme);
  };
  return starts("http://") || starts("https://");
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

namespace {

// One table in wire order drives both directions.
constexpr auto kManifest = json::table(json::field("version", &Manifest::Version), json::field("url", &Manifest::URL),
                                       json::field("sha256", &Manifest::SHA256),
                                       json::field("signature", &Manifest::Signature),
                                       json::fieldOmit("notes", &Manifest::Notes));

}  // namespace

Done decode(const json::Node& n, Manifest& v) { return json::decodeRecord(n, v, kManifest); }
void encode(json::Writer& w, const Manifest& v) { json::encodeRecord(w, v, kManifest); }

Updater::Updater(std::string current, std::string binary, std::string stateDir, std::optional<std::string> key,
                 Logger log)
    : Current(std::move(current)), Binary(std::move(binary)), StateDir(std::move(stateDir)), PubKey(std::move(key)),
      Log(std::move(log)) {}

Result<std::unique_ptr<Updater>> Updater::New(std::string current, std::string stateDir, const std::string& publicKey,
                                              Logger log, std::string binary) {
  if (binary.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fail("executable path: cannot read /proc/self/exe");
    binary.assign(buf, static_cast<size_t>(n));
  }
  std::optional<std::string> key;
  if (!publicKey.empty()) {
    auto raw = base64Decode(trimSpace(publicKey));
    if (!raw || raw->size() != 32) return fail("UPDATE_PUBKEY is not a base64 ed25519 public key");
    key = *raw;
  }
  return std::unique_ptr<Updater>(
      new Updater(std::move(current), std::move(binary), std::move(stateDir), key, std::move(log)));
}

std::string Updater::pendingPath() const { return fs::join(StateDir, "update-pending"); }
std::string Updater::stagePath() const { return fs::join(fs::join(StateDir, "update"), "ztv-agent.new"); }

Result<bool> Updater::Check(const Context& ctx, Downloader& downloader, const std::string& manifestURL) {
  if (manifestURL.empty() || !PubKey) return false;
  // One byte over the limit tells an oversize manifest from one that fits exactly.
  auto got = downloader.Download(ctx, manifestURL, kManifestLimit + 1);
  if (!got) return fail(got.error());
  const std::string& text = *got;
  if (text.size() > kManifestLimit) {
    return fail("manifest: larger than " + std::to_string(kManifestLimit) + " bytes");
  }
  Manifest m;
  if (auto st = json::decodeText(text, m); !st) return fail(Error::wrap("manifest", st.error()));
  if (m.Version.empty() || m.Version == Current) return false;
  if (Current.find('-') != std::string::npos) {
    Log.info("pre-release build; automatic update skipped", {{"running", Current}, {"manifest", m.Version}});
    return false;
  }
  if (auto st = Apply(ctx, downloader, m); !st) return fail(st.error());
  return true;
}

Result<std::string> Downloader::Download(const Context& ctx, const std::string& url, std::size_t limit) {
  std::string body;
  if (auto done = DownloadTo(ctx, url, limit, appendTo(body)); !done) return fail(done.error());
  return body;
}

// A manifest whose digest or signature is malformed could never pass those checks: it is refused
// before a download of up to 200 MiB, with the answer the checks would give after it. A URL that
// is not http or https costs nothing to try; the downloader refuses it with its own error.
Done Updater::checkManifest(const Manifest& m) const {
  if (!isHttpURL(m.URL)) return {};
  if (!isHexDigest(m.SHA256)) return fail("sha256 mismatch");
  auto signature = base64Decode(m.Signature);
  if (!signature || signature->size() != 64) return fail("signature verification failed");
  return {};
}

Done Updater::Apply(const Context& ctx, Downloader& downloader, const Manifest& manifest) {
  if (!PubKey) return fail("no update public key configured");
  if (auto st = checkManifest(manifest); !st) return st;
  std::unique_lock running(runMutex_, std::try_to_lock);
  if (!running.owns_lock()) return fail("another agent update is in progress");

  Log.info("downloading agent update", {{"version", manifest.Version}, {"url", shownURL(manifest.URL)}});
  if (auto st = Sys ? install(ctx, downloader, manifest) : installOwnExecutable(ctx, downloader, manifest); !st) {
    return st;
  }
  Log.info("agent updated; restart pending", {{"from", Current}, {"to", manifest.Version}});
  return {};
}

// The pending mark goes down before the executable changes: an install whose starts are not
// counted could never be rolled back, so one that cannot be marked does not happen. What the mark
// held before (the count of a running executable not yet confirmed) is kept for a failed install.
Result<std::optional<std::string>> Updater::markPending() {
  std::optional<std::string> before;
  if (auto text = fs::readFile(pendingPath(), 64)) before = *text;
  if (auto st = fs::writeFile(pendingPath(), "0", 0640); !st) {
    unmarkPending(before);
    return fail(Error::wrap("update-pending", st.error()));
  }
  return before;
}

void Updater::unmarkPending(const std::optional<std::string>& before) {
  if (before) (void)fs::writeFile(pendingPath(), *before, 0640);
  else ::unlink(pendingPath().c_str());
}

// The root install helper checks the signature again itself, so it gets it in one canonical form
// (the manifest's text was already checked to decode to a signature's bytes).
static std::string helperSignature(const std::string& manifestSignature) {
  auto raw = base64Decode(manifestSignature);
  return raw ? base64Encode(*raw) : manifestSignature;
}

Done Updater::install(const Context& ctx, Downloader& downloader, const Manifest& manifest) {
  std::string dir = fs::dirName(stagePath());
  if (auto st = fs::mkdirAll(dir, 0750); !st) return st;
  auto digest = stageVerified(ctx, downloader, manifest, *PubKey, stagePath(), [this](Event e) { step(e); });
  if (!digest) {
    ::rmdir(dir.c_str());  // only when empty: a refused download leaves nothing behind
    return fail(digest.error());
  }
  (void)fs::syncDir(dir);
  auto pending = markPending();
  if (!pending) {
    std::remove(stagePath().c_str());
    step(Event::InstallFailed);
    return fail(pending.error());
  }
  step(Event::Marked);
  if (auto st = Sys->InstallAgent(ctx, stagePath(), *digest, helperSignature(manifest.Signature)); !st) {
    unmarkPending(*pending);
    std::remove(stagePath().c_str());
    step(Event::InstallFailed);
    return fail(Error::wrap("install", st.error()));
  }
  step(Event::Installed);
  return {};
}

// Development mode: the executable's own path is replaced, the previous one kept beside it. The
// path names a runnable file at every moment, whenever the process or the power dies: the
// previous executable gets its second name by a hard link, then the new one is renamed over it.
Done Updater::installOwnExecutable(const Context& ctx, Downloader& downloader, const Manifest& manifest) {
  std::string fresh = Binary + ".new", previous = Binary + ".prev";
  auto digest = stageVerified(ctx, downloader, manifest, *PubKey, fresh, [this](Event e) { step(e); });
  if (!digest) return fail(digest.error());
  auto pending = markPending();
  if (!pending) {
    std::remove(fresh.c_str());
    step(Event::InstallFailed);
    return fail(pending.error());
  }
  step(Event::Marked);
  auto undo = [&](std::string text) {
    unmarkPending(*pending);
    std::remove(fresh.c_str());
    step(Event::InstallFailed);
    return fail(std::move(text));
  };
  std::remove(previous.c_str());
  if (::link(Binary.c_str(), previous.c_str()) != 0) {
    return undo("link " + Binary + ": cannot keep the previous executable: " + std::strerror(errno));
  }
  if (std::rename(fresh.c_str(), Binary.c_str()) != 0) {
    int err = errno;
    std::remove(previous.c_str());
    return undo("rename " + fresh + ": cannot install the new executable: " + std::strerror(err));
  }
  (void)fs::syncDir(fs::dirName(Binary));
  step(Event::Installed);
  return {};
}

// The mark goes only after the rollback: a process killed in between counts its fourth start
// again and finds the previous executable already back, instead of running on with one that
// never became healthy. The count itself is replaced atomically, so a kill never leaves it empty
// (which would start the count over).
StartOutcome Updater::Startup(const Context& ctx) {
  std::lock_guard running(runMutex_);
  State from = CurrentState();
  auto text = fs::readFile(pendingPath());
  if (!text) return StartOutcome::Continue;
  long n = 0;
  std::string t(trimSpace(*text));
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  if (!t.empty() && end && *end == '\0') n = v;
  if (n >= 3) {
    bool restored = rollback(ctx);
    std::remove(pendingPath().c_str());
    if (restored) {
      moved(from, Event::RolledBack);
      Log.error("new agent failed to become healthy; rolled back to the previous binary");
      return StartOutcome::RolledBack;
    }
    moved(from, Event::RollbackFailed);
    Log.error("new agent failed to become healthy and no rollback copy could be restored; keeping it");
    return StartOutcome::Continue;
  }
  (void)fs::writeAtomic(pendingPath(), std::to_string(n + 1), 0640);
  moved(from, Event::Started);
  return StartOutcome::Continue;
}

bool Updater::rollback(const Context& ctx) {
  if (Sys) return Sys->RollbackAgent(ctx.withTimeout(30s)).has_value();
  std::string previous = Binary + ".prev";
  if (!exists(previous) || std::rename(previous.c_str(), Binary.c_str()) != 0) return false;
  (void)fs::syncDir(fs::dirName(Binary));
  return true;
}

// The mark goes only once the commit succeeded: a commit that fails is tried again at the next
// session, and until then the starts are still counted.
void Updater::Healthy(const Context& ctx) {
  // An update under way decides about the mark itself; this session's confirmation waits.
  std::unique_lock running(runMutex_, std::try_to_lock);
  if (!running.owns_lock()) return;
  State from = CurrentState();
  if (!next(from, Event::Confirmed)) return;
  if (auto st = commit(ctx); !st) {
    moved(from, Event::CommitFailed);
    Log.warn("update commit failed; will retry", {{"err", st.error()}});
    return;
  }
  std::remove(pendingPath().c_str());
  moved(from, Event::Confirmed);
  Log.info("update confirmed healthy", {{"version", Current}});
}

void Updater::Turn(const Context& ctx, Downloader& downloader, const std::string& manifestURL,
                   const std::function<void(const Context&)>& restart) {
  auto installed = Check(ctx, downloader, manifestURL);
  if (!installed) {
    Log.warn("update check", {{"err", installed.error()}});
  } else if (*installed) {
    restart(ctx);
  }
}

Done Updater::Command(const Context& ctx, Downloader& downloader, const Manifest& given,
                      const std::string& manifestURL) {
  if (!given.URL.empty()) return Apply(ctx, downloader, given);
  if (auto checked = Check(ctx, downloader, manifestURL); !checked) return fail(checked.error());
  return {};
}

State Updater::CurrentState() const {
  {
    std::lock_guard lock(stateMutex_);
    if (held_) return *held_;
  }
  return exists(pendingPath()) ? State::Pending : State::Idle;
}

namespace {

// The states that live only in this process; the others are what update-pending says.
bool heldInMemory(State s) { return s != State::Idle && s != State::Pending && s != State::Committed; }

}  // namespace

void Updater::step(Event on) { moved(CurrentState(), on); }

void Updater::moved(State from, Event on) {
  auto to = next(from, on);
  if (!to) return;
  {
    std::lock_guard lock(stateMutex_);
    held_ = heldInMemory(*to) ? std::optional<State>(*to) : std::nullopt;
  }
  if (observer_) observer_(from, on, *to);
}

Done Updater::commit(const Context& ctx) {
  if (Sys) return Sys->CommitAgent(ctx.withTimeout(30s));
  std::string previous = Binary + ".prev";
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
    return fail("remove " + previous + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace ztv::update
