// Encoding and lenient decoding of the desired-state records.
#include "state/records.hpp"
#include "base/json_tree.hpp"

#include <gtest/gtest.h>

#include "base/json_write.hpp"

namespace ztv::state {
namespace {

// Checks the JSON form of the state records in both directions. toJSON runs a record through its
// encode overload; fromJSON parses a text and hands back the decoded record together with the
// status, so a test can look at what was kept even when decoding reported an error. The tests pin
// the exact bytes written, the round trip, and what wrong-typed and null members leave behind.
template <typename T>
std::string toJSON(const T& v) {
  json::Writer w;
  encode(w, v);
  return w.take();
}

// A text that does not parse gives the zero record with the parser's error, so a broken literal
// shows up as a failed status.
template <typename T>
std::pair<T, Done> fromJSON(std::string_view text) {
  T out{};
  auto n = json::parse(text);
  if (!n) return {out, fail(n.error())};
  auto st = decode(*n, out);
  return {out, st};
}

TEST(StateRecords, ContentWritesEveryKeyAndKeepsConfigBytes) {
  // An empty Config is written as null, which keeps the key present and the output valid JSON.
  EXPECT_EQ(toJSON(Content{}), R"({"id":"","name":"","type":"","config":null})");

  // The key "ID" fills the same member as "id", so case does not matter in member names.
  auto [c, st] = fromJSON<Content>(R"({"ID":"c1","name":"Lobby <1>","type":"website",
      "config": {"url": "https://x.example/?a=1&b=2", "auth": {"username":"u"}}})");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(c.ID, "c1");
  EXPECT_EQ(c.Config.text(), R"({"url": "https://x.example/?a=1&b=2", "auth": {"username":"u"}})");
  // Writing drops the blanks inside the raw config and escapes <, > and &, so these bytes differ
  // from the text read above.
  EXPECT_EQ(toJSON(c), R"({"id":"c1","name":"Lobby \u003c1\u003e","type":"website",)"
                       R"("config":{"url":"https://x.example/?a=1\u0026b=2","auth":{"username":"u"}}})");
}

TEST(StateRecords, ScheduleAndPayloadWriteEveryKey) {
  Schedule s;
  s.Name = "morning";
  s.StartTime = "07:00";
  EXPECT_EQ(toJSON(s), R"({"id":"","name":"morning","days":[],"start_time":"07:00","end_time":"",)"
                       R"("timezone":"","priority":0,"content":{"id":"","name":"","type":"","config":null}})");
  Payload p;
  EXPECT_EQ(toJSON(p), R"({"default":null,"schedules":[],"source":""})");
  p.Default = Content{"d", "", "image", {}};
  // Both ends of the weekday range and a negative priority have to survive the round trip
  // unclamped.
  p.Schedules.push_back(Schedule{.ID = "s", .Days = {0, 6}, .Priority = -2});
  p.Source = "portal";
  auto [back, st] = fromJSON<Payload>(toJSON(p));
  ASSERT_TRUE(st) << st.error().text();
  // Config written as null reads back as the raw text "null"; everything else round-trips.
  ASSERT_TRUE(back.Default);
  EXPECT_EQ(back.Default->Config.text(), "null");
  back.Default->Config = {};
  back.Schedules[0].Content.Config = {};
  EXPECT_EQ(back, p);
}

// Only os_updates and wifi_country are left out when unset; the other eight keys are written even
// at zero.
TEST(StateRecords, SettingsOmitAbsentPolicyAndEmptyCountry) {
  EXPECT_EQ(toJSON(Settings{}), R"({"rotation":0,"refresh_seconds":0,"screen_on":"","screen_off":"",)"
                                R"("timezone":"","hide_cursor":false,"kiosk_lock":false,"volume":0})");
  Settings s;
  s.Rotation = 90;
  s.HideCursor = true;
  s.Volume = 40;
  s.OSUpdates = state::Policy{"auto", "01:00", "03:00", "never"};
  s.WifiCountry = "DE";
  std::string text = toJSON(s);
  EXPECT_EQ(text, R"({"rotation":90,"refresh_seconds":0,"screen_on":"","screen_off":"","timezone":"",)"
                  R"("hide_cursor":true,"kiosk_lock":false,"volume":40,)"
                  R"("os_updates":{"mode":"auto","window_start":"01:00","window_end":"03:00","reboot":"never"},)"
                  R"("wifi_country":"DE"})");
  auto [back, st] = fromJSON<Settings>(text);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(back, s);
}

// A member of the wrong type stays zero while its siblings are still taken; the error is
// reported so that strict callers could refuse, but the decoded part is kept.
TEST(StateRecords, WrongTypedMembersStayZeroAndTheRestIsTaken) {
  // Five members have the wrong type here, among them refresh_seconds, as 1.5 is no integer, and
  // reboot inside the policy.
  auto [s, sst] = fromJSON<Settings>(
      R"({"rotation":"90","volume":40,"hide_cursor":1,"kiosk_lock":true,"refresh_seconds":1.5,)"
      R"("os_updates":{"mode":"auto","reboot":7},"wifi_country":7,"Screen_On":"08:00","unknown":[1]})");
  EXPECT_FALSE(sst);
  Settings want;
  want.Volume = 40;
  want.KioskLock = true;
  want.ScreenOn = "08:00";
  // The policy stays present with its mode: a bad member does not discard the nested record around
  // it.
  want.OSUpdates = state::Policy{.Mode = "auto"};
  EXPECT_EQ(s, want);

  auto [p, pst] = fromJSON<Payload>(
      R"({"default":"not an object","source":5,"schedules":[)"
      R"({"name":"a","days":[1,"x",3],"priority":"high","content":{"id":"c","type":7}},)"
      R"(42,)"
      R"({"name":"b","start_time":"07:00"}]})");
  EXPECT_FALSE(pst);
  EXPECT_FALSE(p.Default);
  EXPECT_EQ(p.Source, "");
  // The stray 42 still takes its place as a zero Schedule, so "b" remains at index 2.
  ASSERT_EQ(p.Schedules.size(), 3u);
  EXPECT_EQ(p.Schedules[0].Name, "a");
  EXPECT_EQ(p.Schedules[0].Days, (std::vector<std::int64_t>{1, 0, 3}));
  EXPECT_EQ(p.Schedules[0].Priority, 0);
  EXPECT_EQ(p.Schedules[0].Content.ID, "c");
  EXPECT_EQ(p.Schedules[0].Content.Type, "");
  EXPECT_EQ(p.Schedules[1], Schedule{});
  EXPECT_EQ(p.Schedules[2].StartTime, "07:00");
}

TEST(StateRecords, NullMembersLeaveFieldsEmpty) {
  auto [p, st] = fromJSON<Payload>(R"({"default":null,"schedules":null,"source":null})");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(p, Payload{});
  auto [c, cst] = fromJSON<Content>(R"({"id":"x","config":null})");
  ASSERT_TRUE(cst);
  EXPECT_EQ(c.Config.text(), "null");
}

}  // namespace
}  // namespace ztv::state
