// The Wi-Fi manager against a fake sudo and a scripted helper: command lines, the key on standard
// input, the checks before anything runs, the parsers and development mode.
#include "wifi/wifi.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_write.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_sudo.hpp"
#include "testing/log_capture.hpp"
#include "testing/threads.hpp"

namespace ztv::wifi {
namespace {

// The two back-ends of the privileged calls: through the fake sudo first on PATH, and the
// development stand-in.
std::shared_ptr<Helpers> throughSudo() { return std::make_shared<Helpers>(false, Logger([](std::string_view) {})); }
std::shared_ptr<Helpers> standIn() { return std::make_shared<Helpers>(true, Logger([](std::string_view) {})); }

using namespace std::chrono_literals;

// The argument type picks the encode overload, so one helper covers both Network and WifiStatus.
std::string json(const auto& v) {
  json::Writer w;
  encode(w, v);
  return w.take();
}

// Shared by the calls that need no time limit; the timeout test derives its own limited context.
const Context bg = Context::background();

// Each expected value names only the fields that should be set, so the comparison also proves that
// the others kept their defaults. The second case has an empty network name: State still reads
// "connected", but Connected has to stay false.
TEST(WifiParse, StatusLines) {
  struct Case {
    std::string text;
    WifiStatus want;
  } cases[] = {
      {"wifi\tconnected\tOffice\t10.0.0.5\t-48\nethernet\tdisconnected\n",
       {.Connected = true, .SSID = "Office", .IP = "10.0.0.5", .RSSI = -48, .State = "connected"}},
      {"wifi\tconnected\t\t10.0.0.5\t-48\n", {.IP = "10.0.0.5", .RSSI = -48, .State = "connected"}},
      {"wifi\tconnected (externally)\tHome\n", {.Connected = true, .SSID = "Home", .State = "connected (externally)"}},
      {"wifi\tdisconnected\tHome\n", {.SSID = "Home", .State = "disconnected"}},
      {"wifi\tconnected\tOffice\t10.0.0.5\t-48\r\nethernet\tconnected\r\n",
       {.Connected = true, .SSID = "Office", .IP = "10.0.0.5", .RSSI = -48, .State = "connected", .Ethernet = true}},
      {"wifi\tconnected\tA\tip\tstrong\n", {.Connected = true, .SSID = "A", .IP = "ip", .State = "connected"}},
      // later lines overwrite, missing fields keep earlier values
      {"wifi\tconnected\tA\t1.2.3.4\t-40\nwifi\tdisconnected\n",
       {.SSID = "A", .IP = "1.2.3.4", .RSSI = -40, .State = "disconnected"}},
      {"junk\nwifi\nlan\tconnected\n\n\t\t\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStatus(c.text), c.want) << c.text;
}

TEST(WifiParse, ScanLines) {
  // Five lines go in and three networks come out. "short" has only three fields and the third line
  // has an empty name, so both are dropped. Cafe's fifth field sets InUse even though a carriage
  // return follows it, and Odd's signal "x" becomes 0.
  auto nets = ParseScan("Office\t82\tWPA2\t5\nshort\t1\tWPA2\n\t50\tWPA2\t5\nCafe\t70\tWPA2\t5\t1\r\nOdd\tx\topen\t2.4\t0\n");
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0], (Network{"Office", 82, "WPA2", "5", false}));
  EXPECT_EQ(nets[1], (Network{"Cafe", 70, "WPA2", "5", true}));
  EXPECT_EQ(nets[2], (Network{"Odd", 0, "open", "2.4", false}));
  EXPECT_TRUE(ParseScan("no networks here\n").empty());
  json::Writer w;
  encodeNetworks(w, {});
  EXPECT_EQ(w.take(), "null");
  EXPECT_EQ(json(nets[1]), R"({"ssid":"Cafe","signal":70,"security":"WPA2","band":"5","in_use":true})");
  // Empty strings and a zero RSSI leave no key behind, while the two flags are written even when
  // false.
  EXPECT_EQ(json(WifiStatus{.Ethernet = true}), R"({"connected":false,"ethernet":true})");
}

// Any bytes parse to fields cut from those bytes, never more networks than lines, and no
// connection without a network name.
TEST(WifiParse, AnyBytesGiveOnlyWhatTheyHold) {
  std::string noise;
  // The factor 131 is odd, so i * 131 + 7 runs through all 256 byte values before it repeats: 7,
  // 138, 13 and so on. 4096 bytes make 16 full rounds, which puts tabs, newlines and zero bytes
  // into the input.
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 131 + 7) % 256);
  // Each pass appends a 16-byte block and a copy of everything so far, so the text grows from 4096
  // to 8208, 16432 and finally 32880 bytes, with seven of the short lines in it.
  for (int copies = 0; copies < 3; ++copies) noise += "\nwifi\tconnected\n" + noise;  // lines with too few fields
  // An empty part is found at position 0, so a field that was never filled in passes this check.
  auto has = [&](const std::string& part) { return noise.find(part) != std::string::npos; };
  auto st = ParseStatus(noise);
  EXPECT_TRUE(has(st.State) && has(st.SSID) && has(st.IP));
  EXPECT_FALSE(st.Connected && st.SSID.empty());
  auto nets = ParseScan(noise);
  // The extra one allows for a last line that has no newline after it.
  EXPECT_LE(nets.size(), static_cast<std::size_t>(std::count(noise.begin(), noise.end(), '\n')) + 1);
  for (const auto& n : nets) {
    EXPECT_FALSE(n.SSID.empty());
    EXPECT_TRUE(has(n.SSID) && has(n.Security) && has(n.Band));
  }
  // This is a single line whose first field is empty, so it names no network for the scan and
  // carries no "wifi" label for the status.
  EXPECT_TRUE(ParseScan(std::string(100000, '\t')).empty());
  EXPECT_EQ(ParseStatus(std::string(100000, '\t')), WifiStatus{});
}

// The scripted helper would answer with a good connection, so a check that let its input through
// would show up twice: as a successful result and as a recorded sudo call.
TEST(WifiChecks, RefusedBeforeAnythingRuns) {
  testing::FakeSudo sudo;
  sudo.helper("zentrova-wifi", "echo 'wifi\tconnected\tX\t1.2.3.4\t-50'");
  testing::LogCapture capture;
  Manager m(throughSudo(), capture.logger(), Context::background());
  // The lengths sit one step outside the limits: 33 for the name, 7 and 64 for the password. The
  // name with a zero byte needs its explicit length of 3, because a plain literal would end at "a"
  // and be accepted.
  struct Case {
    std::string ssid, psk, want;
  } cases[] = {
      {std::string(33, 's'), "", "ssid must be 1 to 32 characters"},
      {"", "", "ssid must be 1 to 32 characters"},
      {"a\nb", "", "ssid must be 1 to 32 characters"},
      {std::string("a\0b", 3), "", "ssid must be 1 to 32 characters"},
      {"Net", std::string(7, 'p'), "password must be 8 to 63 characters (or empty for an open network)"},
      {"Net", std::string(64, 'p'), "password must be 8 to 63 characters (or empty for an open network)"},
      {"Net", "line\nbreak1", "password must be 8 to 63 characters (or empty for an open network)"},
  };
  for (const auto& c : cases) {
    auto r = m.Connect(bg, c.ssid, c.psk, false);
    ASSERT_FALSE(r) << c.ssid;
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto f = m.Forget(bg, std::string(33, 'x'));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "ssid must be 1 to 32 characters");
  // Trimming and upper-casing come before the length check, so the message shows the three letters
  // USA and not the text as it was typed.
  auto usa = m.SetCountry(bg, " usa ");
  ASSERT_FALSE(usa);
  EXPECT_EQ(usa.error().text(), "invalid country code \"USA\"");
  // The input is the three bytes quote, x and backslash. The error quotes the upper-cased value
  // and escapes it, so the quote and the backslash each gain a backslash in front.
  auto odd = m.SetCountry(bg, "\"x\\");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), R"(invalid country code "\"X\\")");
  EXPECT_TRUE(sudo.calls().empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(WifiManager, CommandLinesAndTheKeyOnStandardInput) {
  testing::FakeSudo sudo;
  // The script puts its second argument into the status line as the network name and falls back to
  // Office when there is none. Connect therefore gets back the name it asked for, and a plain
  // status call reports Office.
  sudo.helper("zentrova-wifi",
              "case \"$1\" in\n"
              " scan) printf 'Office\\t82\\tWPA2\\t5\\t1\\nGuest\\t61\\tWPA2\\t2.4\\n' ;;\n"
              " connect|status) printf 'wifi\\tconnected\\t%s\\t10.0.0.5\\t-48\\nethernet\\tdisconnected\\n' \"${2:-Office}\" ;;\n"
              "esac");
  testing::LogCapture capture;
  Manager m(throughSudo(), capture.logger(), Context::background());
  auto nets = m.Scan(bg);
  ASSERT_TRUE(nets) << nets.error().text();
  EXPECT_EQ(nets->size(), 2u);
  // The longest name and the longest key that are allowed. The join to "Eight" below covers the
  // shortest key, 8 characters.
  auto st = m.Connect(bg, std::string(32, 'n'), std::string(63, 'k'), true);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->Connected);
  EXPECT_EQ(st->SSID, std::string(32, 'n'));
  ASSERT_TRUE(m.Connect(bg, "Open Net", "", false));
  ASSERT_TRUE(m.Connect(bg, "Eight", "12345678", false));
  ASSERT_TRUE(m.Forget(bg, "Old Net"));
  auto now = m.Status(bg);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->SSID, "Office");
  ASSERT_TRUE(m.SetCountry(bg, "  de "));

  auto calls = sudo.calls();
  // One scan, three connects, one forget, one status and one country, recorded in the order they
  // were made, which the indexes below rely on.
  ASSERT_EQ(calls.size(), 7u);
  const std::string h = "/usr/local/bin/zentrova-wifi";
  using V = std::vector<std::string>;
  EXPECT_EQ(calls[0].args, (V{"-n", h, "scan"}));
  // A hidden network adds one trailing word to the command line; the visible "Open Net" below gets
  // none.
  EXPECT_EQ(calls[1].args, (V{"-n", h, "connect", std::string(32, 'n'), "hidden"}));
  EXPECT_EQ(calls[1].input, std::string(63, 'k') + "\n");
  EXPECT_EQ(calls[2].args, (V{"-n", h, "connect", "Open Net"}));
  // An open network still sends a line, only an empty one, so connect always has one line to read.
  // Forget sends nothing at all.
  EXPECT_EQ(calls[2].input, "\n");
  EXPECT_EQ(calls[3].input, "12345678\n");
  EXPECT_EQ(calls[4].args, (V{"-n", h, "forget", "Old Net"}));
  EXPECT_EQ(calls[4].input, "");
  EXPECT_EQ(calls[5].args, (V{"-n", h, "status"}));
  // The country was given as "  de " and reaches the helper trimmed and upper-cased.
  EXPECT_EQ(calls[6].args, (V{"-n", h, "country", "DE"}));
  EXPECT_TRUE(capture.lines().empty()) << capture.text();
  // Command-line arguments show up in process listings, so the key must not appear in any argument
  // of any call.
  for (const auto& c : calls) {
    for (const auto& a : c.args) EXPECT_EQ(a.find(std::string(63, 'k')), std::string::npos);
  }
}

TEST(WifiManager, HelperFailuresComeBackAsErrors) {
  testing::FakeSudo sudo;
  // On a failing exit, the text the helper printed on standard error becomes the error, without
  // its "error: " prefix.
  sudo.helper("zentrova-wifi", "echo 'error: no network named Nope' >&2; exit 1");
  Manager m(throughSudo(), Logger([](std::string_view) {}), Context::background());
  auto st = m.Connect(bg, "Nope", "", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no network named Nope");
  sudo.helper("zentrova-wifi", "sleep 60");
  // The helper would sleep for 60 seconds, so only the 300 ms limit on the context can end this
  // call in time.
  auto quick = Context::background().withTimeout(300ms);
  auto scan = m.Scan(quick);
  ASSERT_FALSE(scan);
  EXPECT_TRUE(scan.error().text().starts_with("timed out: ")) << scan.error().text();
}

TEST(WifiManager, DevelopmentModeAnswersWithSamplesAndLogs) {
  testing::FakeSudo sudo;
  testing::LogCapture capture;
  Manager m(standIn(), capture.logger(), Context::background());
  EXPECT_TRUE(m.Capable());
  auto nets = m.Scan(bg);
  ASSERT_TRUE(nets);
  ASSERT_EQ(nets->size(), 3u);
  EXPECT_EQ((*nets)[0], (Network{"Office", 82, "WPA2", "5", false}));
  EXPECT_EQ((*nets)[1], (Network{"Guest", 61, "WPA2", "2.4", false}));
  EXPECT_EQ((*nets)[2], (Network{"OpenCafe", 40, "open", "2.4", false}));
  auto st = m.Connect(bg, "Lab", "secretpass", true);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (WifiStatus{.Connected = true, .SSID = "Lab", .IP = "192.0.2.10", .RSSI = -52, .State = "connected"}));
  // The pretend helper does not remember the join just made: a later status gives its fixed
  // sample, offline with Ethernet up.
  EXPECT_EQ(*m.Status(bg), (WifiStatus{.State = "disconnected", .Ethernet = true}));
  EXPECT_TRUE(m.Forget(bg, "Lab"));
  EXPECT_TRUE(m.SetCountry(bg, "gb"));
  EXPECT_FALSE(m.Connect(bg, "Lab", "short", false));  // the checks hold in dev mode too
  EXPECT_TRUE(sudo.calls().empty());
  std::string t = capture.text();
  EXPECT_NE(t.find(R"("msg":"dev: would join wifi","ssid":"Lab","hidden":true)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("msg":"dev: would forget wifi","ssid":"Lab")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("msg":"dev: would set wifi country","country":"GB")"), std::string::npos) << t;
  // The log entry for the join has the name and the hidden flag, but the key must not get into it.
  EXPECT_EQ(t.find("secretpass"), std::string::npos);
  // One line each for the join, the forget and the country. Scan, Status and the refused join log
  // nothing.
  EXPECT_EQ(capture.lines().size(), 3u);
}

TEST(WifiManager, CapableFollowsTheProbeOutsideDevelopmentMode) {
  testing::FakeSudo sudo;
  // For anything but "status" the test in brackets fails and so does the script, so only a status
  // call can make the probe succeed.
  sudo.helper("zentrova-wifi", "[ \"$1\" = status ] && printf 'wifi\\tdisconnected\\n'");
  // Nothing exists at this path yet; the test creates the file further down, and until then the
  // probe has nothing to check.
  std::string cmd = sudo.dir() + "/installed/zentrova-wifi";
  Manager m(throughSudo(), Logger([](std::string_view) {}), Context::background(), cmd);
  // Without the helper's file no check is started and the flag stays false. A check would be a
  // thread that ends after its helper call: once the threads are back to before, any check has called.
  std::size_t threads = testing::threadCount();
  EXPECT_FALSE(m.Capable());
  EXPECT_TRUE(testing::eventually([&] { return testing::threadCount() <= threads; }));
  EXPECT_FALSE(m.Capable());
  EXPECT_TRUE(sudo.calls().empty());
  // An empty file is enough, since the probe only needs the path to exist before it starts its
  // check.
  sudo.file("installed/zentrova-wifi", "");
  EXPECT_FALSE(m.Capable());  // starts the check in the background
  EXPECT_TRUE(testing::eventually([&] { return m.Capable(); }));
  auto calls = sudo.calls();
  // Capable was asked repeatedly while the check ran and again after it succeeded, yet the helper
  // was called only once.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", cmd, "status"}));
}

}  // namespace
}  // namespace ztv::wifi
