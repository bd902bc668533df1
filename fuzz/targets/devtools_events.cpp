// Messages from the kiosk browser's DevTools endpoint, read by the player's own connection: each
// input is sent on the page's WebSocket by a stand-in browser, ahead of the reply to a command.
// Whatever it holds, the reader goes on, every event handed over has a method and parameters that
// are a JSON value (or none), and the next command is answered.
#include <atomic>

#include "base/json_tree.hpp"
#include "fuzz.hpp"
#include "player/cdp.hpp"
#include "player/testing/fake_browser.hpp"

using namespace ztv;
using namespace std::chrono_literals;

namespace {

void checkEvent(const std::string&, const std::string& method, const std::string& params) {
  fuzz::require(!method.empty(), "an event has a method");
  fuzz::require(params.empty() || json::parse(params).has_value(), "an event's parameters are JSON");
}

// One browser and one connection for the whole run; the connection is made again when an input
// ends it (a text frame that is not UTF-8, for one).
struct Peer {
  Peer() {
    cdp.setHooks(checkEvent, [](const Context&) {}, checkEvent);
  }
  player::testing::FakeBrowser browser;
  player::CDP cdp{browser.url(), Context::background(), Logger([](std::string_view) {}),
                  player::CDP::Options{.commandTimeout = 10s}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Peer peer;
  peer.browser.push(std::string(fuzz::text(data, size)));
  // The stand-in writes the input before this command's reply, so the reader has dispatched it
  // when the command returns; the input may answer the command itself, or end the connection.
  (void)peer.cdp.send(Context::background(), "", "Fuzz.input");
  auto next = peer.cdp.send(Context::background(), "", "Fuzz.after");
  fuzz::require(next.has_value(), "the command after a message is answered");
  return 0;
}
