// The agent against a fake control plane on 127.0.0.1: what the fake receives when commands flood
// in, and what the screen and the store hold after an unpairing.
#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.hpp"
#include "base/json_tree.hpp"
#include "testing/fake_servers.hpp"
#include "base/base64.hpp"
#include "base/strings.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/threads.hpp"

namespace ztv::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::threadCount;
using testing::WsPeer;
using testing::WsServer;

// Drives an agent over a real WebSocket against a scripted server and checks what comes back and
// what state remains. Each test hands WsServer a handler that writes commands or states and
// gathers the results, then passes them to the test body through a promise, or a mutex and a flag.
// In most tests AgentRun keeps the session on its own thread; the unpairing test runs it on the
// test's thread, because there the session ends by itself. The builders below produce the JSON
// messages that the handlers send.
std::string inbound(const wire::Inbound& in) { return wire::toJSON(in).value(); }

// The args parameter is JSON text placed in the message as it is, so a caller has to pass a
// complete object.
std::string command(const std::string& id, const std::string& type, const std::string& args = "{}") {
  return inbound({.Type = "command",
                  .Command = wire::Command{.ID = id, .Type = type, .Args = {args}, .At = Time::now()}});
}
// Numbered ids let a test find one answer later: command(8, "os.status") goes out as "c8".
std::string command(int i, const std::string& type) {
  return command("c" + std::to_string(i), type);
}

std::string desired(std::int64_t version, const std::string& content) {
  return inbound({.Type = "desired_state",
                  .State = wire::DesiredState{.Version = version, .Content = {content}, .Settings = {"{}"},
                                               .Name = "Lobby", .UpdatedAt = Time::now()}});
}

// A paired agent (in development mode unless told otherwise) whose session runs on a thread of its
// own against `server`.
struct AgentRun {
  // Sets the agent up completely before the thread starts, so the session never sees half-made
  // settings. The thread captures this, so an AgentRun must stay where it was constructed.
  explicit AgentRun(const std::string& url, bool dev = true, Duration identifyFor = 300ms,
                    Logger log = Logger([](std::string_view) {})) {
    config::Config cfg = config::Defaults();
    cfg.StateDir = dir.path();
    cfg.Dev = dev;
    cfg.Hostname = "screen-7";
    cfg.WorkerURL = url;
    // Loopback port 1 normally has no listener, so the tests drive no browser.
    cfg.CDPURL = "http://127.0.0.1:1";
    agent = buildAgent(cfg, log, stop);
    // Has to follow buildAgent, which assigns the whole timing record itself.
    agent->timing.identifyFor = identifyFor;
    thread = std::thread([this] { agent->runSession(stop, id); });
  }
  // The order matters: the cancel is what lets a still open session end, and without it the join
  // could wait forever. The tasks get up to five seconds before the members go, since the state
  // directory they may be using is a member too.
  ~AgentRun() {
    stop.cancel();
    thread.join();
    agent->waitTasks(5s);
  }
  TempDir dir;
  Context stop = Context::background().withCancel();
  identity::Identity id{.DeviceID = "dev_1", .Token = "tok", .WorkerURL = "", .PairedAt = Time::now()};
  std::shared_ptr<Agent> agent;
  std::thread thread;
};

// The error stays empty unless the message carried a result with an error in it.
struct Answer {
  std::string id, status, error;
};

// Reads messages until `want` command results have come (heartbeats and the hello are skipped).
bool readAnswers(WsPeer& peer, std::size_t want, std::vector<Answer>& out) {
  // The count covers everything already in out, not just this call: with 100 answers held, a want
  // of 200 reads 100 more, and a want of 0 returns true without reading. False means the
  // connection ended first; the answers gathered so far stay in out.
  while (out.size() < want) {
    auto msg = peer.read();
    if (!msg) return false;
    auto n = json::parse(*msg);
    if (!n || !n->find("type") || n->find("type")->text != "command_result") continue;
    Answer a{std::string(n->find("command_id")->text), std::string(n->find("status")->text), ""};
    if (auto r = n->find("result"); r && r->find("error")) a.error = r->find("error")->text;
    out.push_back(a);
  }
  return true;
}

// Sends 30 batches of 100 commands, ids c0 to c2999, and writes each whole batch before reading
// any of its answers, so commands arrive faster than slots come free. Being refused is a valid
// answer here; getting none is not.
TEST(CommandFlood, ThreadsStayBoundedAndEveryCommandIsAnswered) {
  constexpr int kBatches = 30, kBatch = 100;
  // Declared before the server, so these outlive the handler's references to them.
  std::vector<Answer> answers;
  std::mutex answersMutex;
  std::atomic<bool> done{false};
  WsServer server([&](WsPeer& peer) {
    std::vector<Answer> got;
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kBatch; ++i) peer.write(command(b * kBatch + i, "identify"));
      if (!readAnswers(peer, static_cast<std::size_t>((b + 1) * kBatch), got)) break;
    }
    std::lock_guard lock(answersMutex);
    answers = got;
    // Set even when the connection broke early, so the sampling loop below always ends and the
    // count of answers reports the failure.
    done = true;
    peer.write(R"({"type":"unpaired"})");
  });
  // Taken with the server up but no agent yet, so the server's threads at rest are not charged to
  // the agent.
  std::size_t before = threadCount(), most = before;
  {
    AgentRun run(server.baseURL());
    while (!done) {
      most = std::max(most, threadCount());
      std::this_thread::sleep_for(1ms);
    }
  }
  // The agent's own loops and the session's threads, plus at most one thread per allowed command.
  EXPECT_LE(most, before + 16 + kCommandLimit);
  std::lock_guard lock(answersMutex);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kBatches * kBatch));
  std::size_t completed = 0;
  // Only two outcomes are allowed: completed, or refused with exactly this text. Any other failure
  // breaks the test.
  for (const auto& a : answers) {
    if (a.status == "completed") {
      ++completed;
    } else {
      EXPECT_EQ(a.status, "failed");
      EXPECT_EQ(a.error, "command not started: too many tasks running (limit 8)");
    }
  }
  // The first commands find every slot free, so at least a full set of them has to succeed;
  // otherwise refusing everything would pass.
  EXPECT_GE(completed, kCommandLimit);
}

// Answers by command id.
std::map<std::string, Answer> byID(const std::vector<Answer>& answers) {
  // A second answer with the same id replaces the first, so a caller that checks the map's size
  // also notices duplicates.
  std::map<std::string, Answer> out;
  for (const auto& a : answers) out[a.id] = a;
  return out;
}

// With a limit of 8 this sends 16 identify commands, c0 to c15, and then a reboot, and expects 17
// completed answers. If an overlay kept its slot while showing, the ninth identify would already
// be refused.
TEST(CommandSlots, IdentifyOverlaysStillShowingHoldNoSlot) {
  std::promise<std::vector<Answer>> result;
  auto answers = result.get_future();
  WsServer server([&](WsPeer& peer) {
    std::vector<Answer> got;
    // One at a time, each answered before the next: only the overlays' timers could hold slots.
    for (std::size_t i = 0; i < 2 * kCommandLimit && readAnswers(peer, i, got); ++i) {
      peer.write(command(static_cast<int>(i), "identify"));
    }
    if (readAnswers(peer, 2 * kCommandLimit, got)) {
      peer.write(command("r", "reboot"));
      (void)readAnswers(peer, 2 * kCommandLimit + 1, got);
    }
    // Also reached when reading failed, so the test sees a short list at once instead of waiting
    // out its 60 seconds.
    result.set_value(got);
    // Keeps the connection open until the agent closes it. AgentRun is declared after the server
    // and so is destroyed first, which ends this loop.
    while (peer.read()) {
    }
  });
  AgentRun run(server.baseURL(), true, 1min);  // every overlay still shows when the reboot comes
  ASSERT_EQ(answers.wait_for(60s), std::future_status::ready);
  auto got = answers.get();
  ASSERT_EQ(got.size(), 2 * kCommandLimit + 1);
  for (const auto& a : got) EXPECT_EQ(a.status, "completed") << a.id << ": " << a.error;
  EXPECT_EQ(run.agent->local->View().Identify, "screen-7");
}

TEST(CommandSlots, TheOneTimerClearsTheOverlay) {
  WsServer server([&](WsPeer& peer) {
    peer.write(command(1, "identify"));
    while (peer.read()) {
    }
  });
  AgentRun run(server.baseURL(), true, 200ms);
  auto shown = [&] { return !run.agent->local->View().Identify.empty(); };
  // One deadline covers both waits. The first polls every millisecond because the overlay shows
  // for only 200 ms and a coarse poll could miss it.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!shown() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(shown());
  while (shown() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(shown());
}

TEST(CommandSlots, RebootRestartAndUpdateRunWhileEveryOtherSlotIsBusy) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-os-update", "exec sleep 60");  // every os.status hangs
  sudo.helper("systemctl", "exit 0");
  std::promise<std::vector<Answer>> result;
  auto answers = result.get_future();
  WsServer server([&](WsPeer& peer) {
    std::vector<Answer> got;
    // The bound is inclusive: with a limit of 8 it sends c0 to c8, where c0 to c7 hang in the
    // helper and c8 finds no slot.
    for (std::size_t i = 0; i <= kCommandLimit; ++i) peer.write(command(static_cast<int>(i), "os.status"));
    // The one beyond the limit is refused at once: every ordinary slot is taken.
    if (readAnswers(peer, 1, got)) {
      for (const char* type : {"reboot", "restart_player", "update_agent"}) peer.write(command(type, type));
      (void)readAnswers(peer, 4, got);
    }
    result.set_value(got);
    while (peer.read()) {
    }
  });
  // Development mode is off, so privileged calls go through the fake sudo, which records them.
  AgentRun run(server.baseURL(), false);
  ASSERT_EQ(answers.wait_for(60s), std::future_status::ready);
  auto got = byID(answers.get());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got["c8"].error, "command not started: too many tasks running (limit 8)");
  EXPECT_EQ(got["reboot"].status, "completed") << got["reboot"].error;
  EXPECT_EQ(got["restart_player"].status, "completed") << got["restart_player"].error;
  // Only a refusal for lack of a slot is ruled out; the update may fail for another reason.
  EXPECT_FALSE(got["update_agent"].error.starts_with("command not started")) << got["update_agent"].error;
  // And the actions they announced did happen.
  auto acted = [&](const std::string& verb) {
    for (const auto& c : sudo.calls()) {
      // The program is expected at index 1 and the verb at index 2; the size check keeps shorter
      // calls from being indexed past their end.
      if (c.args.size() > 2 && c.args[1] == "/bin/systemctl" && c.args[2] == verb) return true;
    }
    return false;
  };
  // The answer can arrive before the action it announces, so the calls are polled rather than
  // checked once.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!(acted("reboot") && acted("restart")) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(acted("reboot"));
  EXPECT_TRUE(acted("restart"));
}

// A helper that echoes the password it was given, in other shapes than it got it: the failed
// answer carries the helper's words without any of them, and so does the log.
TEST(CommandResults, AnEchoedWifiPasswordReachesNeitherTheAnswerNorTheLog) {
  const std::string psk = "Hunter2-Garden-Wifi";
  testing::FakeSudo sudo;
  // Reads the password from standard input and repeats it in three shapes: upper case, base64 and
  // its first ten characters. Verbs other than connect just fail.
  sudo.helper("zentrova-wifi",
              "[ \"$1\" = connect ] || exit 1; read k\n"
              "echo \"error: rejected $(printf %s \"$k\" | tr a-z A-Z) ($(printf %s \"$k\" | base64 -w0)) "
              "after '$(printf %.10s \"$k\")'\" >&2; exit 1");
  std::promise<std::vector<Answer>> result;
  auto answers = result.get_future();
  WsServer server([&](WsPeer& peer) {
    std::vector<Answer> got;
    // The password is pasted into the JSON unescaped, which works only while it holds no quote or
    // backslash.
    peer.write(command("w", "wifi.connect", R"({"ssid":"Office","psk":")" + psk + R"("})"));
    (void)readAnswers(peer, 1, got);
    result.set_value(got);
    while (peer.read()) {
    }
  });
  // Outlives the agent, so the checks below also cover what it logs while stopping.
  testing::LogCapture log;
  {
    AgentRun run(server.baseURL(), false, 300ms, log.logger());
    ASSERT_EQ(answers.wait_for(60s), std::future_status::ready);
  }
  auto got = answers.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "failed");
  EXPECT_EQ(got[0].error, "rejected <redacted> (<redacted>) after '<redacted>'");
  std::string encoded = base64Encode(psk);
  // Twelve base64 characters encode the first nine bytes, so even a partly redacted encoding is
  // caught.
  for (const std::string& form : {psk, toUpper(psk), psk.substr(0, 10), encoded.substr(0, 12)}) {
    EXPECT_EQ(got[0].error.find(form), std::string::npos) << form;
    EXPECT_FALSE(log.contains(form)) << form;
  }
}

TEST(Unpairing, EmptiesTheScreenAndTakesTheNextPairingsStatesWhateverTheVersionWas) {
  // The largest possible version: if unpairing kept it, no later state could ever count as newer.
  constexpr std::int64_t kTop = INT64_MAX;
  const std::string shown = R"({"default":{"id":"hello","name":"Hello","type":"message","config":{"text":"hi"}},)"
                            R"("schedules":[],"source":"default"})";
  WsServer server([&](WsPeer& peer) {
    (void)peer.read();  // hello
    peer.write(desired(kTop, shown));
    peer.write(R"({"type":"unpaired"})");
    while (peer.read()) {
    }
  });
  config::Config cfg = config::Defaults();
  TempDir dir;
  cfg.StateDir = dir.path();
  cfg.Dev = true;
  cfg.WorkerURL = server.baseURL();
  cfg.CDPURL = "http://127.0.0.1:1";
  auto stop = Context::background().withCancel();
  auto agent = buildAgent(cfg, Logger([](std::string_view) {}), stop);
  ASSERT_TRUE(identity::Save(dir.path(), {.DeviceID = "dev_1", .Token = "tok", .WorkerURL = "", .PairedAt = Time::now()}));
  auto id = identity::Load(dir.path());
  ASSERT_TRUE(id);
  // A file the old pairing's content left in the media cache.
  std::string cached = dir.write("media/" + std::string(64, 'a'), "old pairing's image");
  ASSERT_FALSE(cached.empty());
  // Called directly, without the main loop, which would go on to pair again once the identity is
  // gone.
  agent->runSession(stop, *id);  // returns after the unpairing

  EXPECT_FALSE(identity::Load(dir.path()));
  // The directory itself has to remain, since is_empty throws on a path that does not exist.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("media")));
  local::View view = agent->local->View();
  EXPECT_FALSE(view.Content);
  EXPECT_EQ(view.Source, "none");
  EXPECT_EQ(view.Version, 0);
  EXPECT_EQ(view.Name, cfg.Hostname);  // the old pairing's display name is gone too
  // A restart finds the emptied state, not the old content.
  auto reopened = state::Store::Open(dir.path());
  EXPECT_EQ(reopened->Version(), 0);
  EXPECT_FALSE(reopened->Active(std::chrono::system_clock::now()).content);

  // The next pairing numbers its states from 1 again.
  agent->OnDesiredState({.Version = 1, .Content = {shown}, .Settings = {"{}"}, .Name = "Hall", .UpdatedAt = Time::now()});
  view = agent->local->View();
  EXPECT_EQ(view.Version, 1);
  ASSERT_TRUE(view.Content);
  EXPECT_EQ(view.Content->ID, "hello");
  EXPECT_EQ(view.Name, "Hall");
  stop.cancel();
  agent->waitTasks(5s);
}

}  // namespace
}  // namespace ztv::agent
