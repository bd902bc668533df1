// Self-update: a signed manifest names a new executable, which is installed only when both its
// SHA-256 digest and its Ed25519 signature match; its starts are then counted until a session
// confirms it, and it is rolled back when it never gets that far.
#pragma once

#include <functional>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/json_fwd.hpp"
#include "base/log.hpp"
#include "base/sink.hpp"
#include "net/http.hpp"
#include "update/lifecycle.hpp"

namespace ztv::update {

// The update manifest, also the arguments of the "update_agent" command.
struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;     // 64 hexadecimal digits, either case
  std::string Signature;  // standard base64 of the 64-byte Ed25519 signature of the executable's bytes
  std::string Notes;
};
Done decode(const json::Node& n, Manifest& v);
void encode(json::Writer& w, const Manifest& v);

// The largest manifest and the largest executable accepted.
inline constexpr std::size_t kManifestLimit = 65536;
inline constexpr std::size_t kExecutableLimit = 209715200;

// Downloader fetches a URL: an error unless the answer has status 200, and never more than limit
// bytes of the body (a longer one is cut without an error). The control-plane client serves.
class Downloader {
 public:
  virtual ~Downloader() = default;
  // Streams the body into sink as it arrives.
  virtual Done DownloadTo(const Context& ctx, const std::string& url, std::size_t limit, const ByteSink& sink) = 0;
  // Carries one request of a file download (net::downloadFile, which resumes the executable
  // after a cut) with the source's own trust and time-outs.
  virtual Result<net::HttpResult> Transfer(const Context& ctx, const net::HttpRequest& req) = 0;
  // The whole body at once, for small documents such as the manifest.
  Result<std::string> Download(const Context& ctx, const std::string& url, std::size_t limit);
};

// Any object with a matching DownloadTo and Transfer serves as a downloader: DownloadThrough d(*client).
template <typename Source>
class DownloadThrough final : public Downloader {
 public:
  explicit DownloadThrough(Source& source) : source_(source) {}
  Done DownloadTo(const Context& ctx, const std::string& url, std::size_t limit, const ByteSink& sink) override {
    return source_.DownloadTo(ctx, url, limit, sink);
  }
  Result<net::HttpResult> Transfer(const Context& ctx, const net::HttpRequest& req) override {
    return source_.Transfer(ctx, req);
  }

 private:
  Source& source_;
};

// Installer is served by the system actions: the install helper replaces, restores or drops the
// previous executable. It is handed the signature too (standard base64 of the 64 bytes), so that
// the root helper checks the file it installs itself instead of trusting the agent's word.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual Done CommitAgent(const Context& ctx) = 0;
  virtual Done InstallAgent(const Context& ctx, const std::string& path, const std::string& sha256,
                            const std::string& signature) = 0;
  virtual Done RollbackAgent(const Context& ctx) = 0;
};

// What Startup decided: go on, or end the process with exit status 3 so that the service
// manager starts the previous executable again.
enum class StartOutcome { Continue, RolledBack };
inline constexpr int kRolledBackExitStatus = 3;

class Updater {
 public:
  // Fails when the executable's path is unknown or the key is not base64 of 32 bytes. binary
  // names the executable to replace; empty means the running one (tests give another).
  static Result<std::unique_ptr<Updater>> New(std::string current, std::string stateDir, const std::string& publicKey,
                                              Logger log, std::string binary = {});
  // Without an installer (development mode) the executable's own path is replaced by renames.
  void SetInstaller(std::shared_ptr<Installer> sys) { Sys = std::move(sys); }

  // Counts the starts of a freshly installed executable; the fourth one rolls it back.
  StartOutcome Startup(const Context& ctx);
  // Confirms that this executable works, once a session has been established.
  void Healthy(const Context& ctx);
  // Fetches the manifest and installs it when it names another version; true when installed.
  Result<bool> Check(const Context& ctx, Downloader& downloader, const std::string& manifestURL);
  // Downloads, verifies and installs the executable the manifest names.
  Done Apply(const Context& ctx, Downloader& downloader, const Manifest& manifest);

  // One turn of the update loop: the configured manifest checked (a failure logged as "update
  // check"), and restart called when an executable was installed.
  void Turn(const Context& ctx, Downloader& downloader, const std::string& manifestURL,
            const std::function<void(const Context&)>& restart);
  // The "update_agent" command: the executable its arguments name (a URL given), or the
  // configured manifest's (whether it named another version is not asked). The caller answers
  // and restarts the agent when this succeeds.
  Done Command(const Context& ctx, Downloader& downloader, const Manifest& given, const std::string& manifestURL);

  // Where the life of an update stands: a run's step, this process's install awaiting its
  // restart, or else what update-pending says (Pending or Idle).
  State CurrentState() const;
  // Told of each transition once its files are written (tests stop the world there, as a kill would).
  void SetObserver(std::function<void(State from, Event on, State to)> observer) { observer_ = std::move(observer); }

  std::string pendingPath() const;
  std::string stagePath() const;

  const std::string Current;
  const std::string Binary;
  const std::string StateDir;
  const std::optional<std::string> PubKey;

 private:
  Updater(std::string current, std::string binary, std::string stateDir, std::optional<std::string> key, Logger log);
  Done checkManifest(const Manifest& m) const;
  Done install(const Context& ctx, Downloader& downloader, const Manifest& manifest);
  Done installOwnExecutable(const Context& ctx, Downloader& downloader, const Manifest& manifest);
  Result<std::optional<std::string>> markPending();
  void unmarkPending(const std::optional<std::string>& before);
  Done commit(const Context& ctx);
  bool rollback(const Context& ctx);
  // Takes the transition of on from the current state, or from the one given (read before the
  // step changed the files); nothing when the table has none.
  void step(Event on);
  void moved(State from, Event on);

  std::shared_ptr<Installer> Sys;
  Logger Log;
  std::function<void(State, Event, State)> observer_;
  // Overlapping runs (the update loop and a command) share the staging path and update-pending.
  std::mutex runMutex_;
  mutable std::mutex stateMutex_;
  // The state a run or this process's install holds; none while update-pending tells it. An
  // executable this process installed is not confirmed by its own sessions: it has not even
  // started yet.
  std::optional<State> held_;
};

}  // namespace ztv::update
