// A real headless Chromium for tests: a temporary profile, DevTools on a free loopback port (read
// back from the profile's DevToolsActivePort), killed with its whole process group at the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ztv::testing {

class Chromium {
 public:
  // The browser the tests use: $ZTV_CHROMIUM, else /usr/bin/chromium.
  static std::string path();
  static bool available();

  // Starts the browser on about:blank with the test flags plus extra ones; waits up to 60 s
  // (two shared cores and several browsers starting at once) for its DevTools port.
  static Result<std::unique_ptr<Chromium>> start(std::vector<std::string> extraFlags = {});
  ~Chromium();  // kills the browser and removes the profile
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  int port() const { return port_; }
  std::string cdpURL() const;  // http://127.0.0.1:<port>
  const std::string& profile() const { return profile_; }

  // SIGKILL to the browser's process group, then reaped.
  void kill();
  bool running() const { return pid_ > 0; }
  // Starts it again (after kill, or kills it first) on the same port and profile.
  Done restart();

 private:
  Chromium(std::string profile, std::vector<std::string> flags) : profile_(std::move(profile)), flags_(std::move(flags)) {}
  Done launch(int port);

  std::string profile_;
  std::vector<std::string> flags_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ztv::testing
