// What reaches the control plane is always UTF-8: a Wi-Fi scan that finds a network with a
// Latin-1 name is answered with its networks, the name's stray byte replaced, through the real
// helper call, command dispatch and session against a WebSocket server that checks UTF-8 as the
// control plane does.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "base/json_tree.hpp"
#include "testing/fake_servers.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;
using testing::WsPeer;
using testing::WsServer;

TEST(Wire, AScanFindingALatin1NetworkNameIsAnsweredWithItsNetworks) {
  testing::FakeSudo sudo;  // before the agent starts its threads: it sets PATH
  sudo.helper("zentrova-wifi", "case \"$1\" in\n"
                               " scan) printf 'Caf\\351\\t70\\tWPA2\\t5\\t1\\nOffice\\t61\\tWPA2\\t2.4\\n' ;;\n"
                               " *) exit 1 ;;\n"
                               "esac");
  std::mutex mu;
  Result<std::string> answer = fail("no answer");
  int connections = 0;
  WsServer server([&](WsPeer& peer) {
    {
      std::lock_guard lock(mu);
      if (connections++ > 0) {  // the agent came back after a broken connection: end it there
        peer.write(R"({"type":"unpaired"})");
        return;
      }
    }
    peer.write(wire::toJSON(wire::Inbound{.Type = "command",
                                            .Command = wire::Command{.ID = "scan-1", .Type = "wifi.scan",
                                                                      .Args = {}, .At = Time::now()}})
                   .value());
    // A text frame that is not UTF-8 fails this read, and the connection with it.
    Result<std::string> got = fail("no answer");
    for (Result<std::string> msg; (msg = peer.read());) {
      if (msg->find("\"command_result\"") == std::string::npos) continue;
      got = msg;
      break;
    }
    {
      std::lock_guard lock(mu);
      answer = got;
    }
    peer.write(R"({"type":"unpaired"})");
  });
  testing::TempDir dir;
  config::Config cfg = config::Defaults();
  cfg.StateDir = dir.path();
  cfg.Hostname = "screen-7";
  cfg.WorkerURL = server.baseURL();
  cfg.CDPURL = "http://127.0.0.1:1";
  Context stop = Context::background().withCancel();
  auto agent = buildAgent(cfg, Logger([](std::string_view) {}), stop);
  identity::Identity id{.DeviceID = "dev_1", .Token = "tok", .WorkerURL = "", .PairedAt = Time::now()};
  std::thread session([&] { agent->runSession(stop, id); });
  session.join();  // the unpairing ends it
  stop.cancel();
  agent->waitTasks(5s);

  std::lock_guard lock(mu);
  ASSERT_TRUE(answer) << answer.error().text();
  auto n = json::parse(*answer);
  ASSERT_TRUE(n) << *answer;
  EXPECT_EQ(n->find("status")->text, "completed") << *answer;
  auto result = n->find("result");
  ASSERT_TRUE(result) << *answer;
  EXPECT_EQ(result->find("message")->text, "2 networks found");
  ASSERT_EQ(result->find("networks")->items.size(), 2u);
  EXPECT_EQ(result->find("networks")->items[0].find("ssid")->text, "Caf\xEF\xBF\xBD");
  EXPECT_EQ(result->find("networks")->items[1].find("ssid")->text, "Office");
}

}  // namespace
}  // namespace ztv::agent
