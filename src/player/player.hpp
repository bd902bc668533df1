// The kiosk player: what the kiosk browser should show (the local shell page or a website), blanking
// for screen hours, and the player status. This build records and reports the wanted page; it does
// not drive a browser yet.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/log.hpp"
#include "cloud/records.hpp"
#include "state/records.hpp"

namespace ztv::player {

// Restarter restarts the kiosk browser's service (served by the system actions).
using Restarter = std::function<Done(const Context&)>;

class Player {
 public:
  Player(std::string cdpURL, std::string localBase, Restarter restarter, Duration watchdog, Duration defaultReload,
         Logger log);

  void Apply(const Context& ctx, const std::optional<state::Content>& content, std::int64_t version,
             const state::Settings& settings);
  void Blank(const Context& ctx, bool on);
  cloud::Player Status() const;
  // The watchdog task; returns when the context ends.
  void Run(const Context& ctx);

 private:
  void goTo(const Context& ctx, const std::string& url);

  std::string cdpURL_;
  std::string localBase_;
  Restarter restarter_;
  Duration watchdog_;
  Duration defaultReload_;
  Logger log_;

  mutable std::mutex mu;
  std::string state = "loading";
  std::string wantURL;
  bool website = false;
  std::int64_t version = 0;
  std::int64_t refreshSec = 0;
  bool blanked = false;
  Time since;
};

}  // namespace ztv::player
