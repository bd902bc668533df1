// Test tool of the end-to-end suite: one call of the SSH manager against a helper at a given path,
// through the real sudo. Prints the status as JSON, or "error: " and the error text (exit 1).
//   ztv-ssh-call <helper path> status
//   ztv-ssh-call <helper path> enable   (the public key is read from standard input)
#include <iostream>
#include <iterator>
#include <string>

#include "base/json_write.hpp"
#include "base/stop_signals.hpp"
#include "sshaccess/sshaccess.hpp"

int main(int argc, char** argv) {
  using namespace ztv;
  if (argc != 3) {
    std::cerr << "usage: ztv-ssh-call <helper path> status|enable\n";
    return 2;
  }
  std::string verb = argv[2];
  // A stop of the test run ends the call, and the helper under sudo with it.
  Context life = Context::background().withCancel();
  StopSignals signals(life);
  sshaccess::Manager manager(std::make_shared<Helpers>(false, Logger()), Logger(), life, argv[1]);
  auto ctx = life.withTimeout(std::chrono::seconds(30));
  Result<sshaccess::AccessStatus> result;
  if (verb == "enable") {
    std::string key((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    result = manager.Enable(ctx, key);
  } else {
    result = manager.Status(ctx);
  }
  if (!result) {
    std::cout << "error: " << result.error().text() << "\n";
    return 1;
  }
  json::Writer w;
  sshaccess::encode(w, *result);
  std::cout << w.take() << "\n";
  return 0;
}
