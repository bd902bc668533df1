// Self-update: the executable's update bookkeeping across restarts (starts counted, health
// confirmed, rollback), with the signing key checked at construction.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/log.hpp"

namespace ztv::update {

// Installer is served by the system actions: the install helper replaces, restores or drops the
// previous executable.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual Done CommitAgent(const Context& ctx) = 0;
  virtual Done InstallAgent(const Context& ctx, const std::string& path, const std::string& sha256) = 0;
  virtual Done RollbackAgent(const Context& ctx) = 0;
};

class Updater {
 public:
  // Fails when the executable's path is unknown or the key is not base64 of 32 bytes.
  static Result<std::unique_ptr<Updater>> New(std::string current, std::string stateDir, const std::string& publicKey,
                                              Logger log);
  void SetInstaller(std::shared_ptr<Installer> sys) { Sys = std::move(sys); }
  // Counts the starts of a freshly installed executable; rolls back (exit status 3) after three.
  void Startup();
  // Confirms that this executable works, once a session has been established.
  void Healthy();

  std::string pendingPath() const;
  std::string stagePath() const;

  const std::string Current;
  const std::string Binary;
  const std::string StateDir;
  const std::optional<std::string> PubKey;

 private:
  Updater(std::string current, std::string binary, std::string stateDir, std::optional<std::string> key, Logger log);
  bool rollback();

  std::shared_ptr<Installer> Sys;
  Logger Log;
};

}  // namespace ztv::update
