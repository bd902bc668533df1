// demo-worker: a local stand-in for the control plane, for the demo command and the end-to-end tests.
//   demo-worker [--listen 127.0.0.1:8787] [--poll-interval 2] [--code-ttl 600]
#include <cstdio>
#include <string>
#include <string_view>

#include "api.hpp"
#include "base/log.hpp"
#include "base/stop_signals.hpp"
#include "options.hpp"
#include "registry.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  ztv::Context stopCtx = ztv::Context::background().withCancel();
  ztv::StopSignals signals(stopCtx);
  ztv::Logger log;
  auto opts = ztv::demo::parseOptions(argc, argv);
  if (!opts) {
    // A bad command line exits with 2 and prints the usage text; failures after this point are
    // logged and exit with 1.
    std::fprintf(stderr, "demo-worker: %s\n%s", opts.error().text().c_str(), ztv::demo::kUsage);
    return 2;
  }
  if (auto watching = signals.started(); !watching) {
    log.error("signals", {{"err", watching.error()}});
    return 1;
  }

  // Api keeps a reference to reg, so reg has to be declared first. Locals are destroyed in reverse
  // order, which takes down the server before the Api and the Api before the registry.
  ztv::demo::Registry reg(ztv::demo::RegistryOptions{opts->codeTTL, opts->pollIntervalS});
  ztv::demo::Api api(reg, log);
  auto server = ztv::demo::Server::listen(opts->listen, api, log);
  if (!server) {
    log.error("listen", {{"addr", opts->listen}, {"err", server.error()}});
    return 1;
  }
  // The address logged is the one the server reports, not the text of the option.
  log.info("demo-worker listening", {{"addr", (*server)->address()},
                                      {"poll_interval_s", opts->pollIntervalS},
                                      {"code_ttl", opts->codeTTL}});
  (*server)->run(stopCtx);
  log.info("demo-worker stopped");
  return 0;
}
