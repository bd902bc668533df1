// demo-worker: a local stand-in for the control plane, for the demo command and the end-to-end tests.
//   demo-worker [--listen 127.0.0.1:8787] [--poll-interval 2] [--code-ttl 600]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "api.hpp"
#include "base/log.hpp"
#include "options.hpp"
#include "registry.hpp"
#include "server.hpp"

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends ctx on SIGINT or SIGTERM. The signals are blocked before any thread starts (threads inherit
// the mask) and taken by sigwait here, so no handler runs in the middle of the server's work.
class SignalWatch {
 public:
  explicit SignalWatch(ztv::Context ctx) : set_(stopSignals()) {
    thread_ = std::thread([this, ctx] {
      int sig = 0;
      sigwait(&set_, &sig);
      ctx.cancel();
    });
  }
  ~SignalWatch() {
    pthread_kill(thread_.native_handle(), SIGTERM);  // wakes the wait when no signal came
    thread_.join();
  }

 private:
  sigset_t set_{};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ztv::Logger log;
  auto opts = ztv::demo::parseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "demo-worker: %s\n%s", opts.error().text().c_str(), ztv::demo::kUsage);
    return 2;
  }
  ztv::Context stopCtx = ztv::Context::background().withCancel();
  SignalWatch signals(stopCtx);

  ztv::demo::Registry reg(ztv::demo::RegistryOptions{opts->codeTTL, opts->pollIntervalS});
  ztv::demo::Api api(reg, log);
  auto server = ztv::demo::Server::listen(opts->listen, api, log);
  if (!server) {
    log.error("listen", {{"addr", opts->listen}, {"err", server.error()}});
    return 1;
  }
  log.info("demo-worker listening", {{"addr", (*server)->address()},
                                      {"poll_interval_s", opts->pollIntervalS},
                                      {"code_ttl", opts->codeTTL}});
  (*server)->run(stopCtx);
  log.info("demo-worker stopped");
  return 0;
}
