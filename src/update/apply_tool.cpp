// ztv-update-apply: runs the updater's Check or Apply once, in development mode, against a given
// executable path, through the real control-plane client. End-to-end tests use it to install an
// update when the running agent is not to be asked for it.
//   ztv-update-apply <executable> <state-dir> <public-key> <running-version> check <manifest-url>
//   ztv-update-apply <executable> <state-dir> <public-key> <running-version> apply <manifest-json>
#include <iostream>
#include <string_view>

#include "cloud/client.hpp"
#include "update/update.hpp"

int main(int argc, char** argv) {
  using namespace ztv;
  if (argc != 7) {
    std::cerr << "usage: ztv-update-apply <executable> <state-dir> <public-key> <running-version> "
                 "check <manifest-url> | apply <manifest-json>\n";
    return 2;
  }
  Logger log;
  auto updater = update::Updater::New(argv[4], argv[2], argv[3], log, argv[1]);
  if (!updater) {
    log.error("update config", {{"err", updater.error()}});
    return 1;
  }
  cloud::Client client("http://127.0.0.1:1", argv[4], log);
  update::DownloadThrough downloader(client);
  Context ctx = Context::background().withTimeout(std::chrono::seconds(120));
  std::string_view mode = argv[5];
  Done result;
  if (mode == "check") {
    auto installed = (*updater)->Check(ctx, downloader, argv[6]);
    if (installed) log.info("update check done", {{"installed", *installed}});
    result = installed ? Done() : fail(installed.error());
  } else {
    update::Manifest manifest;
    if (auto st = json::decodeText(argv[6], manifest); !st) result = st;
    else result = (*updater)->Apply(ctx, downloader, manifest);
  }
  if (!result) {
    log.warn("update failed", {{"err", result.error()}});
    return 1;
  }
  return 0;
}
