// Encoding of the view and removal of website credentials from content configs.
#include "local/view.hpp"

#include <gtest/gtest.h>

#include "base/json_write.hpp"

namespace ztv::local {
namespace {

// Encodes with a fresh writer and takes the whole text, so the tests below compare exact bytes:
// key order, spacing and escapes included.
std::string encoded(const View& v) {
  json::Writer w;
  encode(w, v);
  return w.take();
}

// The settings object has no optional keys: zero, false and empty values are written out. Both
// expectations in this file rely on that, and a new setting has to be added to both.
constexpr const char* kEmptySettings =
    R"({"rotation":0,"refresh_seconds":0,"screen_on":"","screen_off":"","timezone":"","hide_cursor":false,)"
    R"("kiosk_lock":false,"volume":0})";

// A default view shows which keys may be absent: code, portal_url, qr_url, content, source,
// identify and ip vanish when empty, while name, agent and model stay as empty strings. An unset
// time is written as the first day of year 1.
TEST(ViewEncode, EmptyViewCarriesOnlyTheAlwaysPresentKeys) {
  View v;
  EXPECT_EQ(encoded(v), std::string(R"({"mode":"idle","name":"","settings":)") + kEmptySettings +
                            R"(,"version":0,"online":false,"agent":"","model":"","at":"0001-01-01T00:00:00Z"})");
}

// Sets the optional fields too, so that a key out of place or a missing escape changes the
// compared text.
TEST(ViewEncode, EveryFieldInOrderWithEscapes) {
  View v;
  v.Mode = "content";
  v.Name = "Lobby <1>";
  v.Code = "ab12";
  v.PortalURL = "https://app.example.com";
  v.QRURL = "https://app.example.com/displays/pair?code=AB12";
  v.Content = state::Content{"c1", "Welcome", "message", json::Raw{R"({ "text" : "a & b" })"}};
  v.Source = "schedule:Morning";
  v.Settings.Rotation = 90;
  v.Version = 7;
  v.Online = true;
  v.Identify = "Lobby";
  v.Agent = "0.2.12";
  v.Model = "Pi 5";
  v.IP = "10.0.0.5";
  // 1700000000 seconds is 2023-11-14T22:13:20 UTC; the 500000000 nanoseconds come out as .5,
  // without trailing zeros.
  v.At = Time{1700000000, 500000000, 0};
  EXPECT_EQ(encoded(v),
            std::string(R"({"mode":"content","name":"Lobby \u003c1\u003e","code":"ab12",)") +
                R"("portal_url":"https://app.example.com","qr_url":"https://app.example.com/displays/pair?code=AB12",)" +
                R"("content":{"id":"c1","name":"Welcome","type":"message","config":{"text":"a \u0026 b"}},)" +
                R"("source":"schedule:Morning","settings":{"rotation":90,"refresh_seconds":0,"screen_on":"",)" +
                R"("screen_off":"","timezone":"","hide_cursor":false,"kiosk_lock":false,"volume":0},)" +
                R"("version":7,"online":true,"identify":"Lobby","agent":"0.2.12","model":"Pi 5",)" +
                R"("ip":"10.0.0.5","at":"2023-11-14T22:13:20.5Z"})");
}

struct StripCase {
  const char* name;
  const char* in;
  const char* want;  // the exact text returned
};

// The cases separate two outcomes. A config without the key comes back byte for byte, as 1.50 and
// its spacing show; one that is decoded and written again gets sorted keys and the shortest
// numbers, so 1.50 becomes 1.5 even when nothing was removed.
const StripCase kStripCases[] = {
    {"website credentials removed", R"({"url":"https://x.test","auth":{"username":"u","password":"p"}})",
     R"({"url":"https://x.test"})"},
    {"slideshow item credentials removed, plain string kept",
     R"({"items":[{"type":"website","url":"https://a","auth":{"username":"u","password":"p"}},"plain",)"
     R"({"url":"b","type":"image","duration_seconds":5}]})",
     R"({"items":[{"type":"website","url":"https://a"},"plain",{"duration_seconds":5,"type":"image","url":"b"}]})"},
    {"without the quoted word the text is returned as stored", "{ \"z\" : 1.50,\n \"a\": [1, 2] }",
     "{ \"z\" : 1.50,\n \"a\": [1, 2] }"},
    {"the word only as a string value: re-encoded, nothing removed", R"({"z":1.50,"mode":"auth"})",
     R"({"mode":"auth","z":1.5})"},
    {"a config that is not an object is returned unchanged", R"(["\"auth\"", 1.0])", R"(["\"auth\"", 1.0])"},
    {"invalid JSON is returned unchanged", R"({"auth": )", R"({"auth": )"},
    {"nested auth outside items stays", R"({"auth":1,"x":{"auth":2}})", R"({"x":{"auth":2}})"},
    {"items that is not an array is left alone", R"({"items":{"auth":1},"auth":0})", R"({"items":{"auth":1}})"},
    {"every duplicate removed", R"({"auth":1,"k":true,"auth":2})", R"({"k":true})"},
    {"numbers shortest, strings escaped", R"({"auth":null,"n":1e2,"t":"<b>&"})",
     R"({"n":100,"t":"\u003cb\u003e\u0026"})"},
    {"absent config stays absent", "", ""},
    // Keys are decided after unescaping and ignoring case, as the player decodes them.
    {"escaped key removed", R"({"url":"https://x.test","\u0061uth":{"username":"u","password":"p"}})",
     R"({"url":"https://x.test"})"},
    {"key in other letter case removed", R"({"AUTH":{"password":"p"},"url":"u","Auth":1})", R"({"url":"u"})"},
    {"slideshow items under any spelling of both keys",
     R"({"ITEMS":[{"type":"website","\u0041Uth":{"password":"p"},"url":"a"}],"au\u0074h":2})",
     R"({"ITEMS":[{"type":"website","url":"a"}]})"},
    {"an escape without credentials is returned as stored", "{\"t\":\"a\\nb\", \"z\":1.50}",
     "{\"t\":\"a\\nb\", \"z\":1.50}"},
    {"a longer key is not the credentials", R"({"author":"x","AUTHOR":1})", R"({"author":"x","AUTHOR":1})"},
};

TEST(StripAuth, Cases) {
  for (const auto& c : kStripCases) {
    // Compares the text and not the parsed value, since the difference between untouched and
    // re-encoded is part of what is tested. The case name identifies a failing row.
    EXPECT_EQ(stripAuth(json::Raw{c.in}).text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ztv::local
