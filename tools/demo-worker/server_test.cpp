// The demo worker over real sockets on 127.0.0.1 with a random port, spoken to by Beast clients.
#include "server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <thread>

#include "base/json_tree.hpp"

namespace ztv::demo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Limits one HTTP call as a whole, each WebSocket step separately, and the two loops that poll the
// worker for a change.
constexpr auto kWait = std::chrono::seconds(5);

// Runs one asynchronous operation to its end; the tcp_stream's expiry bounds it, so a silent
// server fails the test instead of hanging it.
template <typename Start>
boost::system::error_code runOp(asio::io_context& ioc, Start start) {
  // This value is what the caller gets if run() comes back without the handler having been called.
  boost::system::error_code out = asio::error::timed_out;
  // The trailing pack swallows extra results such as a byte count, so one handler shape fits
  // connect, handshake, read and write. Capturing out by reference works because run() finishes
  // before this function returns.
  start([&out](boost::system::error_code ec, auto&&...) { out = ec; });
  // A context that has run out of work stays stopped, and run() would then return at once. Without
  // the restart, the second operation on the same context would never be carried out.
  ioc.restart();
  ioc.run();
  return out;
}

// The returned reference points at a per-thread object, so it outlives the call, but the next call
// on the same thread overwrites it.
const tcp::endpoint& local(unsigned short port) {
  static thread_local tcp::endpoint ep;
  ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  return ep;
}

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

// Each call uses its own context and connection, with one deadline over connect, write and read
// together. A failure in any of the three yields status 0, which the outage and stop tests read as
// "nobody listens".
Reply httpCall(unsigned short port, http::verb verb, const std::string& target, const std::string& body = "") {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(kWait);
  if (runOp(ioc, [&](auto h) { stream.async_connect(local(port), h); })) return {};
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Derives the length header from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (runOp(ioc, [&](auto h) { http::async_write(stream, req, h); })) return {};
  if (runOp(ioc, [&](auto h) { http::async_read(stream, buf, res, h); })) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

// A parse failure is recorded without ending the test, since a fatal assertion can't be used in a
// function that returns a value. The caller then gets an empty document.
json::Document parsed(const std::string& text) {
  auto n = json::parse(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : json::Document{};
}

// A blocking WebSocket client. Its context runs only inside a call, so whatever the server pushes
// in between waits until read(), and messages have to be read in the order they were pushed.
class Client {
 public:
  // Opens a session; returns the handshake's status (101 on success, 0 when nothing answered).
  int connect(unsigned short port, const std::string& authorization) {
    limit();
    if (runOp(ioc_, [&](auto h) { beast::get_lowest_layer(ws_).async_connect(local(port), h); })) return 0;
    // The decorator is applied while the upgrade request is built, so it must be set before the
    // handshake starts. An empty string leaves the header out altogether, which is a different
    // case from a wrong value.
    ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& r) {
      if (!authorization.empty()) r.set(http::field::authorization, authorization);
    }));
    websocket::response_type res;
    limit();
    // The error code is dropped on purpose: a refused upgrade counts as an error too, yet res then
    // still holds the status, such as 401 or 503, that the tests compare.
    runOp(ioc_, [&](auto h) { ws_.async_handshake(res, "127.0.0.1", "/agent/v1/connect", h); });
    return static_cast<int>(res.result_int());
  }
  boost::system::error_code write(const std::string& text) {
    ws_.text(true);
    limit();
    return runOp(ioc_, [&](auto h) { ws_.async_write(asio::buffer(text), h); });
  }
  // The next message, or the error that ended the session.
  std::pair<std::string, boost::system::error_code> read() {
    // A fresh buffer for each message loses nothing, because bytes received beyond one message
    // stay inside the WebSocket stream.
    beast::flat_buffer buf;
    limit();
    auto ec = runOp(ioc_, [&](auto h) { ws_.async_read(buf, h); });
    return {beast::buffers_to_string(buf.data()), ec};
  }
  void close() {
    limit();
    runOp(ioc_, [&](auto h) { ws_.async_close(websocket::close_reason(websocket::close_code::normal, "bye"), h); });
  }
  // Filled in from the peer's close frame, so it is meaningful once read() has reported
  // websocket::error::closed.
  websocket::close_reason reason() const { return ws_.reason(); }

 private:
  // Called before each operation, so that time the test spends elsewhere between two steps doesn't
  // count against the next one.
  void limit() { beast::get_lowest_layer(ws_).expires_after(kWait); }
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::listen("127.0.0.1:0", api, log);
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    const std::string addr = srv->address();
    ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
    port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    ASSERT_NE(port, 0);
    thread = std::thread([this] { srv->run(stop); });
  }
  // Cancelling must come before the join, as run() returns only when its context ends. The thread
  // isn't joinable if SetUp failed early or the test has already joined it.
  void TearDown() override {
    stop.cancel();
    if (thread.joinable()) thread.join();
  }

  Reply post(const std::string& target, const std::string& body) { return httpCall(port, http::verb::post, target, body); }
  Reply get(const std::string& target) { return httpCall(port, http::verb::get, target); }

  // Pairs a device through the HTTP API; returns {device id, token}.
  std::pair<std::string, std::string> pair() {
    // Plays both sides in turn: the device asks for a code, its poll answers 202 until the admin
    // claims that code, and the same poll then answers 200 with the credentials.
    auto start = parsed(post("/agent/v1/pair", R"({"agent_version":"0.2.12"})").body);
    const std::string poll = "/agent/v1/pair/" + std::string(start.find("poll_token")->text);
    EXPECT_EQ(get(poll).status, 202);
    EXPECT_EQ(post("/admin/claim", R"({"code":")" + std::string(start.find("code")->text) + R"("})").status, 200);
    auto answer = get(poll);
    EXPECT_EQ(answer.status, 200);
    auto n = parsed(answer.body);
    return {std::string(n.find("device_id")->text), std::string(n.find("device_token")->text)};
  }

  // The messages the worker kept for the device, once there are at least n of them.
  std::vector<json::Document> messagesAtLeast(const std::string& id, std::size_t n) {
    // A client's write can finish before the worker has stored the message, hence the polling.
    // When time runs out the shorter list is returned, so callers must check its size.
    const auto until = std::chrono::steady_clock::now() + kWait;
    std::vector<json::Document> items;
    do {
      auto all = parsed(get("/admin/messages?device_id=" + id).body);
      items.clear();
      auto messages = all.find("messages")->items;
      // The document all ends with this pass of the loop, so each item is turned into a document
      // of its own that can be returned.
      for (const auto& item : messages) items.push_back(all.hold(item));
      if (items.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return items;
  }

  // Guards lines, since the logger can be called on the server's thread as well as on the test's.
  std::mutex mu;
  std::vector<std::string> lines;
  Logger log{[this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }};
  Registry reg{RegistryOptions{std::chrono::seconds(600), 1}};
  Api api{reg, log};
  // Declared after api and therefore destroyed before it, which keeps the rule that the api
  // outlives the server.
  std::unique_ptr<Server> srv;
  unsigned short port = 0;
  Context stop = Context::background().withCancel();
  std::thread thread;
};

TEST_F(ServerTest, SessionCarriesMessagesBothWays) {
  auto [id, token] = pair();
  Client c;
  ASSERT_EQ(c.connect(port, "Bearer " + token), 101);
  ASSERT_FALSE(c.write(R"({"type":"hello","agent_version":"0.2.12"})"));
  // 2 << 20 is 2,097,152 characters, so this checks that a message of over 2 MiB arrives whole;
  // the length compared below includes the JSON around the payload.
  const std::string big = R"({"type":"screenshot","png_base64":")" + std::string(2 << 20, 'A') + R"("})";
  ASSERT_FALSE(c.write(big));
  auto kept = messagesAtLeast(id, 2);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].find("message")->find("type")->text, "hello");
  EXPECT_EQ(kept[1].find("message")->raw.size(), big.size());

  auto pushed = post("/admin/desired_state", R"({"device_id":")" + id + R"(","state":{"version":7,"content":{"default":null},"settings":{}}})");
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(parsed(pushed.body).find("delivered")->text, "1");
  auto [ds, e1] = c.read();
  ASSERT_FALSE(e1) << e1.message();
  wire::Inbound in;
  ASSERT_TRUE(wire::decode(parsed(ds), in)) << ds;
  EXPECT_EQ(in.Type, "desired_state");
  EXPECT_EQ(in.State->Version, 7);

  // The command is posted without an id or a time. The worker adds both, and the id the device
  // sees must equal the one in the admin's answer, while the arguments pass through unchanged.
  auto cmd = post("/admin/command", R"({"device_id":")" + id + R"(","command":{"type":"identify","args":{"seconds":5}}})");
  ASSERT_EQ(cmd.status, 200) << cmd.body;
  auto [cmdText, e2] = c.read();
  ASSERT_FALSE(e2);
  wire::Inbound cin;
  ASSERT_TRUE(wire::decode(parsed(cmdText), cin)) << cmdText;
  ASSERT_TRUE(cin.Command);
  EXPECT_EQ(cin.Command->ID, parsed(cmd.body).find("command_id")->text);
  EXPECT_EQ(cin.Command->Args.text(), R"({"seconds":5})");
  EXPECT_FALSE(cin.Command->At.isZero());

  ASSERT_EQ(post("/admin/send", R"({"device_id":")" + id + R"(","text":"not json at all"})").status, 200);
  EXPECT_EQ(c.read().first, "not json at all");

  ASSERT_EQ(post("/admin/unpair", R"({"device_id":")" + id + R"("})").status, 200);
  EXPECT_EQ(c.read().first, R"({"type":"unpaired"})");
  c.close();
  Client again;
  EXPECT_EQ(again.connect(port, "Bearer " + token), 401) << "an unpaired device's token is void";
}

TEST_F(ServerTest, HandshakesWithoutAValidTokenAreRefused) {
  auto [id, token] = pair();
  // Three ways to fail: no header, an unknown token, and the right token under the wrong scheme.
  for (const std::string& auth : {std::string(), std::string("Bearer nope"), "Basic " + token}) {
    Client c;
    EXPECT_EQ(c.connect(port, auth), 401) << auth;
  }
  // A nonzero connect_status overrides even a valid token; setting it back to 0 restores the
  // normal check. The 503 refusal doesn't add to the device's rejected count below.
  ASSERT_EQ(post("/admin/mode", R"({"connect_status":503})").status, 200);
  Client refused;
  EXPECT_EQ(refused.connect(port, "Bearer " + token), 503);
  ASSERT_EQ(post("/admin/mode", R"({"connect_status":0})").status, 200);
  Client ok;
  EXPECT_EQ(ok.connect(port, "Bearer " + token), 101);
  auto listed = parsed(get("/admin/devices").body);
  auto devices = listed.find("devices")->items;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].find("rejected")->text, "0");  // none of them presented this device's token as bearer
  EXPECT_EQ(devices[0].find("connections")->text, "1");
  EXPECT_EQ(devices[0].find("connected")->text, "1");
}

TEST_F(ServerTest, KeptDesiredStateIsTheFirstMessageOfANewSession) {
  auto [id, token] = pair();
  // No session is open yet and the state carries no version, so the worker has to keep it and
  // number it 1. A version that is given, like the 7 in the first test, is kept.
  ASSERT_EQ(post("/admin/desired_state", R"({"device_id":")" + id + R"(","state":{"content":{},"settings":{}}})").status, 200);
  Client c;
  ASSERT_EQ(c.connect(port, "Bearer " + token), 101);
  auto [text, ec] = c.read();
  ASSERT_FALSE(ec);
  EXPECT_EQ(parsed(text).find("state")->find("version")->text, "1");
}

TEST_F(ServerTest, RevokeClosesTheSessionAndRefusesTheNext) {
  auto [id, token] = pair();
  Client c;
  ASSERT_EQ(c.connect(port, "Bearer " + token), 101);
  ASSERT_EQ(post("/admin/revoke", R"({"device_id":")" + id + R"("})").status, 200);
  auto [text, ec] = c.read();
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.reason().code, websocket::close_code::going_away);
  Client next;
  EXPECT_EQ(next.connect(port, "Bearer " + token), 401);
  auto listed = parsed(get("/admin/devices").body);
  auto devices = listed.find("devices")->items;
  ASSERT_EQ(devices.size(), 1u);
  // Unlike an unknown token, a revoked one is still traced to its device, so the refused attempt
  // is counted there.
  EXPECT_EQ(devices[0].find("rejected")->text, "1");
  ASSERT_EQ(devices[0].find("token_valid")->kind, json::Kind::Bool);
  EXPECT_FALSE(devices[0].find("token_valid")->boolean);
}

TEST_F(ServerTest, OutageRefusesConnectionsThenListensAgain) {
  auto [id, token] = pair();
  Client c;
  ASSERT_EQ(c.connect(port, "Bearer " + token), 101);
  auto r = post("/admin/outage", R"({"ms":400})");
  ASSERT_EQ(r.status, 200) << "the answer goes out before the listener closes";
  auto [text, ec] = c.read();
  EXPECT_TRUE(ec) << "the live session is dropped";
  // Has to reach the port within the 400 ms of the outage, so nothing slow belongs between the
  // post and this line.
  EXPECT_EQ(get("/admin/codes").status, 0) << "nobody listens during the outage";
  const auto until = std::chrono::steady_clock::now() + kWait;
  Reply back;
  // Status 0 means the connection failed, so the loop ends at the first answer of whatever status,
  // which is then checked.
  while (back.status == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    back = get("/admin/codes");
  }
  EXPECT_EQ(back.status, 200);
  Client again;
  EXPECT_EQ(again.connect(port, "Bearer " + token), 101) << "devices keep their tokens across the outage";
}

TEST_F(ServerTest, StopClosesSessionsAndReturns) {
  auto [id, token] = pair();
  Client c;
  ASSERT_EQ(c.connect(port, "Bearer " + token), 101);
  stop.cancel();
  auto [text, ec] = c.read();
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.reason().code, websocket::close_code::going_away);
  // Joining here proves that run() returned, and makes sure the request below comes after the
  // shutdown rather than during it.
  thread.join();
  EXPECT_EQ(get("/admin/codes").status, 0);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(kWait);
  ASSERT_FALSE(runOp(ioc, [&](auto h) { stream.async_connect(local(port), h); }));
  // Shared by the three rounds, as a read may take in bytes beyond the current response that
  // belong to the next.
  beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    http::request<http::string_body> req(http::verb::post, "/agent/v1/pair", 11);
    req.set(http::field::host, "127.0.0.1");
    req.body() = "{}";
    req.prepare_payload();
    http::response<http::string_body> res;
    ASSERT_FALSE(runOp(ioc, [&](auto h) { http::async_write(stream, req, h); }));
    ASSERT_FALSE(runOp(ioc, [&](auto h) { http::async_read(stream, buf, res, h); }));
    EXPECT_EQ(res.result_int(), 201u);
  }
  EXPECT_EQ(parsed(get("/admin/codes").body).find("codes")->items.size(), 3u);
}

TEST(ServerListen, BadAndTakenAddresses) {
  Registry reg{RegistryOptions{}};
  Api api{reg, Logger([](std::string_view) {})};
  // In turn: no port at all, a bare host, a port above 65535, a name under the reserved top-level
  // domain that never resolves, and a port that isn't a number.
  for (const char* bad : {"nonsense", "127.0.0.1", "127.0.0.1:99999", "host.invalid:80", "127.0.0.1:x"}) {
    EXPECT_FALSE(Server::listen(bad, api, Logger([](std::string_view) {}))) << bad;
  }
  auto first = Server::listen("127.0.0.1:0", api, Logger([](std::string_view) {}));
  ASSERT_TRUE(first);
  // The first server is still alive and holds its port, so binding the same address again must
  // fail.
  auto second = Server::listen((*first)->address(), api, Logger([](std::string_view) {}));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("listen"), std::string::npos);
}

}  // namespace
}  // namespace ztv::demo
