/*
 * Checks the JSON forms of the wire records against exact text, so a renamed key, a changed order
 * or a key that is wrongly written or dropped makes a test fail. Two small helpers carry the
 * tests: one encodes a record through toJSON, the other parses text and decodes it into a fresh
 * record. The cases cover which keys are left out when empty, how raw members and times survive
 * the trip, and which malformed messages are refused. Each test builds its own values, so their
 * order does not matter.
 */
#include "wire/records.hpp"
#include "base/json_tree.hpp"

#include <gtest/gtest.h>

namespace ztv::wire {
namespace {

// A failed encoding is reported here and then yields an empty string, so the caller's comparison
// fails as well instead of reading a value that is not there.
template <typename T>
std::string enc(const T& v) {
  auto s = toJSON(v);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

template <typename T>
Result<T> dec(std::string_view text) {
  // Starting from an empty record means that a key missing from the text shows up as its default
  // value.
  T v{};
  auto n = json::parse(text);
  if (!n) return fail(n.error());
  if (auto st = decode(*n, v); !st) return fail(st.error());
  return v;
}

TEST(Records, HeartbeatOmitsEmptyNetworkKeysButKeepsTheAlwaysWrittenOnes) {
  // Telemetry and Player are present but hold only defaults, so their objects are written. Had
  // they been left unset, both keys would be missing from the message.
  Outbound o{.Type = "heartbeat", .Agent = "0.2.12", .Telemetry = Telemetry{}, .Player = Player{}};
  EXPECT_EQ(enc(o),
            R"({"type":"heartbeat","agent_version":"0.2.12","telemetry":{"cpu_temp_c":0,"cpu_percent":0,)"
            R"("mem_used_mb":0,"mem_total_mb":0,"disk_used_gb":0,"disk_total_gb":0,"ssh_enabled":false,)"
            R"("os_pending":0,"os_reboot_required":false,"ethernet":false,"uptime_s":0,"throttled":false,)"
            R"("hdmi_connected":false},"player":{"state":"","since":"0001-01-01T00:00:00Z","restarts_24h":0,)"
            R"("state_version":0}})");
}

// Every member except Ethernet differs from its default, so all the keys that can be left out must
// appear. Decoding the text again has to give an equal record, which would catch a key tied to the
// wrong member in only one direction.
TEST(Records, TelemetryWritesEveryKeyInOrderWhenSet) {
  Telemetry t{.CPUTempC = 48.5, .CPUPercent = 12.3, .MemUsedMB = 512, .MemTotalMB = 4096, .DiskUsedGB = 3.2,
              .DiskTotalGB = 29.1, .WifiSSID = "shop", .WifiRSSIDBm = -61, .WifiCapable = true, .SSHEnabled = true,
              .SSHCapable = true, .IPPrefix = 24, .Gateway = "10.0.0.1", .Iface = "wlan0", .OSUpdateCapable = true,
              .OSPending = 3, .OSRebootRequired = true, .OSKernel = "6.6", .OSVersion = "Debian 12",
              .ChromiumVersion = "130", .OSLastApply = 1700000000, .OSLastResult = "ok", .Ethernet = false,
              .IP = "10.0.0.7", .UptimeS = 99, .Throttled = true, .HDMIConnected = true, .HDMIMode = "1920x1080"};
  std::string s = enc(t);
  EXPECT_EQ(s,
            R"({"cpu_temp_c":48.5,"cpu_percent":12.3,"mem_used_mb":512,"mem_total_mb":4096,"disk_used_gb":3.2,)"
            R"("disk_total_gb":29.1,"wifi_ssid":"shop","wifi_rssi_dbm":-61,"wifi_capable":true,"ssh_enabled":true,)"
            R"("ssh_capable":true,"ip_prefix":24,"gateway":"10.0.0.1","iface":"wlan0","os_update_capable":true,)"
            R"("os_pending":3,"os_reboot_required":true,"os_kernel":"6.6","os_version":"Debian 12",)"
            R"("chromium_version":"130","os_last_apply":1700000000,"os_last_result":"ok","ethernet":false,)"
            R"("ip":"10.0.0.7","uptime_s":99,"throttled":true,"hdmi_connected":true,"hdmi_mode":"1920x1080"})");
  auto back = dec<Telemetry>(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(Records, EachOutboundTypeCarriesOnlyItsKeys) {
  struct Case {
    Outbound msg;
    const char* want;
  } cases[] = {
      {{.Type = "command_result", .CommandID = "c1", .Status = "completed", .Result = {R"({ "ok" : true })"}},
       R"({"type":"command_result","command_id":"c1","status":"completed","result":{"ok":true}})"},
      {{.Type = "command_result", .CommandID = "c2", .Status = "failed"},
       R"({"type":"command_result","command_id":"c2","status":"failed"})"},
      {{.Type = "screenshot", .CommandID = "c3", .PNG = "iVBO"}, R"({"type":"screenshot","command_id":"c3","png_base64":"iVBO"})"},
      {{.Type = "logs", .CommandID = "c4", .Logs = "a<b>&c"}, R"({"type":"logs","command_id":"c4","logs":"a\u003cb\u003e\u0026c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.msg), c.want);
}

TEST(Records, DesiredStateKeepsRawMembersByteForByte) {
  const char* text =
      R"({"type":"desired_state","state":{"version":8,"content":{ "z" : 1,
  "a":[ "x" ] },"settings":{},"name":"Lobby","updated_at":"2026-05-01T10:00:00.5+02:00"}})";
  auto in = dec<Inbound>(text);
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(in->State);
  // The line break and the odd spacing inside content are part of the expected text: decoding must
  // not reformat it.
  EXPECT_EQ(in->State->Content.text(), "{ \"z\" : 1,\n  \"a\":[ \"x\" ] }");
  EXPECT_EQ(in->State->Settings.text(), "{}");
  EXPECT_EQ(in->State->Version, 8);
  // Encoding removes the white space inside content but keeps the order of its keys. The time
  // keeps both its half second and its +02:00 offset instead of being turned into UTC.
  EXPECT_EQ(enc(*in->State),
            R"({"version":8,"content":{"z":1,"a":["x"]},"settings":{},"name":"Lobby",)"
            R"("updated_at":"2026-05-01T10:00:00.5+02:00"})");
}

TEST(Records, InboundEnvelopeRules) {
  // A missing state and a null state are both accepted and look the same afterwards.
  auto noState = dec<Inbound>(R"({"type":"desired_state"})");
  ASSERT_TRUE(noState);
  EXPECT_FALSE(noState->State);
  auto nullState = dec<Inbound>(R"({"type":"desired_state","state":null})");
  ASSERT_TRUE(nullState);
  EXPECT_FALSE(nullState->State);
  // Keys match without regard to case: "TYPE" and "Command" fill the members of type and command.
  auto cmd = dec<Inbound>(R"({"TYPE":"command","Command":{"id":"1","type":"reboot","at":"2026-05-01T10:00:00Z"}})");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Type, "command");
  ASSERT_TRUE(cmd->Command);
  EXPECT_EQ(cmd->Command->Type, "reboot");
  EXPECT_TRUE(cmd->Command->Args.empty());
  // Any member of the wrong type fails the whole envelope, so the session drops it.
  for (const char* bad : {R"({"type":"command","command":{"id":"1","type":"reboot","at":"yesterday"}})",
                          R"({"type":"command","command":{"id":1,"type":"reboot"}})",
                          R"({"type":"desired_state","state":{"version":"8"}})",
                          R"({"type":"desired_state","state":{"version":8.5}})", R"({"type":7})", R"([])"}) {
    // The inputs cover an unreadable time, a number as the id, a version given as a string and as
    // 8.5, a numeric type, and a list where the envelope should be.
    EXPECT_FALSE(dec<Inbound>(bad).has_value()) << bad;
  }
}

TEST(Records, TimesAndPairingStart) {
  auto ps = dec<PairingStart>(R"({"code":"ab12cd","poll_token":"t","expires_at":"2026-05-01T10:00:00Z"})");
  ASSERT_TRUE(ps);
  // The text has no poll_interval_s, yet encoding the record again writes it as 0, so this trip
  // does not give back the same text.
  EXPECT_EQ(ps->PollInterval, 0);
  EXPECT_EQ(enc(*ps), R"({"code":"ab12cd","poll_token":"t","expires_at":"2026-05-01T10:00:00Z","poll_interval_s":0})");
  auto nullTime = dec<Player>(R"({"state":"healthy","since":null})");
  ASSERT_TRUE(nullTime);
  EXPECT_TRUE(nullTime->Since.isZero());
  // The fraction .120 is written as .12, because trailing zeros are dropped.
  Command c{.ID = "9", .Type = "identify", .At = *parseRFC3339("2026-05-01T10:00:00.120Z")};
  EXPECT_EQ(enc(c), R"({"id":"9","type":"identify","at":"2026-05-01T10:00:00.12Z"})");
}

}  // namespace
}  // namespace ztv::wire
