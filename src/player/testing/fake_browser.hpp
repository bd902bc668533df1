// A stand-in DevTools endpoint for tests of bad input: "/json/list" over HTTP and a page WebSocket
// on the same port, answering commands as the test says, so it can send garbage, stay silent or
// send too much.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_tree.hpp"
#include "testing/fake_servers.hpp"

namespace ztv::player::testing {

class FakeBrowser {
 public:
  // The messages written back for one command (the default answers {"id":N,"result":{}}). An
  // answer "<close>" ends the connection; "<hold>" stops answering on it for good.
  using Answer = std::function<std::vector<std::string>(const json::Node& command, int connection)>;

  FakeBrowser();
  ~FakeBrowser();

  std::string url() const;  // the endpoint's base URL
  // The page's WebSocket address as the list names it, with another host when given.
  std::string pageSocket(const std::string& host = "127.0.0.1") const;
  // Replaces the "/json/list" body.
  void targets(std::string list);
  void answer(Answer a);
  // Messages written to the page's connections outside any command (events).
  void push(const std::string& message);

  std::vector<std::string> received() const;  // command texts in arrival order
  int connections() const { return connections_; }
  std::vector<int> closeCodes() const;  // of connections the client closed
  // Waits (up to 30 s) until pred holds for the received commands.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred) const;
  std::atomic<int> listDelayMs{0};  // slows the target list down

  static std::string reply(std::int64_t id, const std::string& result = "{}");

 private:
  void serve(ztv::testing::WsPeer& peer);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Answer answer_;
  std::vector<std::string> received_;
  std::vector<int> closeCodes_;
  std::vector<std::string> outbox_;
  std::atomic<int> connections_{0};
  std::string list_;
  std::unique_ptr<ztv::testing::WsServer> ws_;
};

// The command message as a node; a test failure (and a Null node) when it is not JSON.
json::Document parsed(const std::string& text);
std::string methodOf(const std::string& text);

}  // namespace ztv::player::testing
