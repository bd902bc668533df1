// Precedence, quoting and value rules of the configuration loader, on temporary files.
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <ostream>

#include "base/fs.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::config {

// Checks LoadFrom mostly by whole-record comparison: each Case starts from Defaults(), applies its
// expected changes and must equal what the loader builds from its files, environment and host
// name. Smaller tables then probe single values through the environment alone, where a rejected
// value has to leave the default standing. The remaining tests cover the low-memory threshold, the
// built-in record, the real process environment and the ownership rule of RootOwnedValue. The
// printing functions sit in the namespaces of their types, where GoogleTest finds them by
// argument-dependent lookup and uses them in failure messages.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{WorkerURL=" << c.WorkerURL << " PortalURL=" << c.PortalURL << " StateDir=" << c.StateDir
      << " ListenAddr=" << c.ListenAddr << " CDPURL=" << c.CDPURL << " KioskUnit=" << c.KioskUnit
      << " Heartbeat=" << c.HeartbeatInterval.count() << " Watchdog=" << c.WatchdogTimeout.count()
      << " Reload=" << c.DefaultReload.count() << " UpdateURL=" << c.UpdateManifestURL
      << " PubKey=" << c.UpdatePublicKey << " UpdateInterval=" << c.UpdateInterval.count()
      << " ScreenCheck=" << c.ScreenCheckInterval.count()
      << " DisplayPowerCmd=" << c.DisplayPowerCmd << " HDMI=" << c.ForceHDMIMode << " Hostname=" << c.Hostname
      << " WifiCountry=" << c.WifiCountry << " EnrollToken=" << c.EnrollToken << " DisplayName=" << c.DisplayName
      << " GroupID=" << c.GroupID << " Dev=" << c.Dev << "}";
}

namespace {

using namespace std::chrono_literals;

// The key and its equals sign take 13 characters, which leaves 65523 for the value. One more
// character makes the line too long. It must stay defined above kCases, whose initializer copies
// it.
const std::string kLongValue(65536 - std::string("DISPLAY_NAME=").size(), 'n');  // line of exactly 65536

// One row of the table: the sources given to the loader and the record expected from them.
struct Case {
  const char* name;
  // Contents of the three files in reading order; nullopt leaves the file missing.
  std::vector<std::optional<std::string>> files;
  std::vector<std::string> env;
  // What the host-name source returns; empty stands for a system that could not tell its name.
  std::string sysHost;
  void (*want)(Config&);  // turns the defaults into the expected record
};

// Most rows set Hostname in the expected record, because the default is empty and the loader then
// takes the name from the source. An empty environment value does not fall back to the file: it
// has already replaced the file's entry in the merged table, and overlayTable then skips it, so
// the built-in default remains. The row with the exact-limit line ends in CR LF, which shows that
// the carriage return does not count towards the limit.
const Case kCases[] = {
    {"defaults only", {}, {}, "sys-host", [](Config& c) { c.Hostname = "sys-host"; }},
    {"later file wins, ZTV_ prefix in files",
     {"HEARTBEAT=10s\n", std::nullopt, "ZTV_HEARTBEAT=20s\n"}, {}, "h",
     [](Config& c) { c.HeartbeatInterval = 20s; c.Hostname = "h"; }},
    {"environment wins over every file",
     {"HEARTBEAT=10s\n", std::nullopt, "ZTV_HEARTBEAT=20s\n"}, {"ZTV_HEARTBEAT=40s"}, "h",
     [](Config& c) { c.HeartbeatInterval = 40s; c.Hostname = "h"; }},
    {"empty environment value resets a string to the default",
     {"STATE_DIR=/data/a\n"}, {"ZTV_STATE_DIR="}, "h", [](Config& c) { c.Hostname = "h"; }},
    {"empty environment value resets a duration to the default",
     {"HEARTBEAT=10s\n"}, {"ZTV_HEARTBEAT="}, "h", [](Config& c) { c.Hostname = "h"; }},
    {"quotes and blanks stripped in files",
     {"STATE_DIR = \"/data/ztv\"\n"}, {}, "h", [](Config& c) { c.StateDir = "/data/ztv"; c.Hostname = "h"; }},
    {"quotes and blanks kept in the environment",
     {}, {"ZTV_STATE_DIR=\"/data/ztv\"", "ZTV_DISPLAY_NAME= Lobby "}, "h",
     [](Config& c) { c.StateDir = "\"/data/ztv\""; c.DisplayName = " Lobby "; c.Hostname = "h"; }},
    {"every trailing slash removed from base URLs",
     {"WORKER_URL=https://w.example///\n"}, {"ZTV_PORTAL_URL=https://p.example/"}, "h",
     [](Config& c) { c.WorkerURL = "https://w.example"; c.PortalURL = "https://p.example"; c.Hostname = "h"; }},
    {"a base URL of slashes only keeps the default",
     {"WORKER_URL=///\nPORTAL_URL=/\n"}, {}, "h", [](Config& c) { c.Hostname = "h"; }},
    {"comments, stray lines and late hashes",
     {"# STATE_DIR=/a\n   \t# KIOSK_UNIT=x.service\nSTATE_DIR /b\n\nDISPLAY_NAME=Lobby # main\nGROUP_ID=g1\n"},
     {}, "h", [](Config& c) { c.DisplayName = "Lobby # main"; c.GroupID = "g1"; c.Hostname = "h"; }},
    {"CRLF line ends and a last line without line feed",
     {"STATE_DIR=/crlf\r\nGROUP_ID=g2\r\nENROLL_TOKEN=tok"}, {}, "h",
     [](Config& c) { c.StateDir = "/crlf"; c.GroupID = "g2"; c.EnrollToken = "tok"; c.Hostname = "h"; }},
    {"an over-long line ends its file but not the others",
     {"GROUP_ID=before\nDISPLAY_NAME=" + kLongValue + "x\nSTATE_DIR=/after\n", "KIOSK_UNIT=k.service\n"}, {}, "h",
     [](Config& c) { c.GroupID = "before"; c.KioskUnit = "k.service"; c.Hostname = "h"; }},
    {"a line of exactly the limit is taken",
     {"DISPLAY_NAME=" + kLongValue + "\r\nSTATE_DIR=/after\n"}, {}, "h",
     [](Config& c) { c.DisplayName = kLongValue; c.StateDir = "/after"; c.Hostname = "h"; }},
    {"durations: units required, fractions and compounds",
     {"HEARTBEAT=30\nWATCHDOG_TIMEOUT=2m\nDEFAULT_RELOAD=1h30m\nUPDATE_INTERVAL=1.5h\n"}, {}, "h",
     [](Config& c) {
       // HEARTBEAT=30 has no unit and is skipped, so the heartbeat is not mentioned here. 2m is
       // 120 seconds, and both 1h30m and 1.5h come to 90 minutes.
       c.WatchdogTimeout = 120s;
       c.DefaultReload = 90min;
       c.UpdateInterval = 90min;
       c.Hostname = "h";
     }},
    {"screen check: another interval, or off",
     {"SCREEN_CHECK_INTERVAL=90s\n"}, {"ZTV_SCREEN_CHECK_INTERVAL=0s"}, "h",
     [](Config& c) { c.ScreenCheckInterval = 0s; c.Hostname = "h"; }},
    {"screen check: a longer interval",
     {"SCREEN_CHECK_INTERVAL=15m\n"}, {}, "h", [](Config& c) { c.ScreenCheckInterval = 15min; c.Hostname = "h"; }},
    {"durations: zero and negative values parse",
     {"HEARTBEAT=0\nUPDATE_INTERVAL=-5s\nWATCHDOG_TIMEOUT=10 s\n"}, {}, "h",
     [](Config& c) { c.HeartbeatInterval = 0s; c.UpdateInterval = -5s; c.Hostname = "h"; }},
    {"durations: a value beyond 2^63 ns is bad and skipped; the largest that fits is taken",
     {"HEARTBEAT=2562048h\nWATCHDOG_TIMEOUT=9223372036854775808ns\nDEFAULT_RELOAD=-2562048h\n"
      "UPDATE_INTERVAL=2562047h47m16.854775807s\n"},
     {"ZTV_HEARTBEAT=99999999999999999999s"}, "h",
     [](Config& c) { c.UpdateInterval = Duration::max(); c.Hostname = "h"; }},
    {"DEV from a file, switched off again by the environment",
     {"DEV=1\n"}, {"ZTV_DEV=0"}, "h", [](Config& c) { c.Hostname = "h"; }},
    {"configured host name wins, system not needed",
     {"HOSTNAME=kiosk-3\n"}, {}, "sys-host", [](Config& c) { c.Hostname = "kiosk-3"; }},
    {"unreadable system host name stays empty", {}, {}, "", [](Config&) {}},
    {"keys are case-sensitive and unknown keys are ignored",
     {"heartbeat=10s\nState_Dir=/x\nCOLOUR=blue\n"}, {"ztv_STATE_DIR=/y", "ZTV_COLOUR=red"}, "h",
     [](Config& c) { c.Hostname = "h"; }},
    {"environment: later entry wins; other names and entries without = ignored",
     {}, {"ZTV_STATE_DIR=/a", "STATE_DIR=/b", "ZTV_GROUP_ID", "ZTV_STATE_DIR=/c=d", "ZTV_=x", "HOSTNAME=shell"}, "h",
     [](Config& c) { c.StateDir = "/c=d"; c.Hostname = "h"; }},
    {"environment ZTV_ZTV_ is not doubly stripped",
     {}, {"ZTV_ZTV_STATE_DIR=/z"}, "h", [](Config& c) { c.Hostname = "h"; }},
    {"all string keys",
     {"WORKER_URL=https://w\nPORTAL_URL=https://p\nSTATE_DIR=/s\nLISTEN_ADDR=127.0.0.1:1\nCDP_URL=http://c\n"
      "KIOSK_UNIT=k\nUPDATE_URL=https://u\nUPDATE_PUBKEY=pk\nDISPLAY_POWER_CMD=/d\nFORCE_HDMI_MODE=m\n"
      "HOSTNAME=hn\nWIFI_COUNTRY=de\nENROLL_TOKEN=et\nDISPLAY_NAME=dn\nGROUP_ID=gi\nDEV=true\n"},
     {}, "h",
     [](Config& c) {
       // Initialized by position, so the values follow the member order of Config, and a member
       // inserted in the middle shifts those after it. The durations are the defaults, since this
       // row sets none. The cache size has to be written out because its in-class value is 0; the
       // members after it keep their in-class values, which are also the defaults.
       c = Config{"https://w", "https://p", "/s", "127.0.0.1:1", "http://c", "k", 30s, 75s, 24h, "https://u", "pk",
                  6h, 5min, "/d", "m", "hn", "de", "et", "dn", "gi", true, std::uint64_t{4} << 30};
     }},
};

// Needs no state of its own; it just ties the parameter type to the tests.
class LoadFromTest : public ::testing::TestWithParam<Case> {};

// Runs once per row. The host-name lambda refers to the row, which outlives the call because
// kCases is static.
TEST_P(LoadFromTest, Loads) {
  const Case& c = GetParam();
  testing::TempDir dir("ztv-config");
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> paths;
  for (size_t i = 0; i < c.files.size(); ++i) {
    std::string name = "f" + std::to_string(i) + ".conf";
    // A missing file still contributes its path, so the loader has to cope with a file that it
    // cannot open.
    paths.push_back(c.files[i] ? dir.write(name, *c.files[i]) : dir.file(name));
  }
  Config want = Defaults();
  // The row edits a copy of the defaults, so whatever it does not mention is expected unchanged.
  c.want(want);
  Config got = LoadFrom(paths, c.env, [&] { return c.sysHost; });
  EXPECT_EQ(got, want) << c.name;
}

// Without this, GoogleTest would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// GoogleTest accepts letters, digits and underscores in parameter names and needs them unique, so
// two rows must not differ in punctuation alone. Runs of other characters become one underscore:
// "later file wins, ZTV_ prefix in files" gives "later_file_wins_ZTV_prefix_in_files".
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (const char* p = info.param.name; *p; ++p) {
    // The cast matters because std::isalnum is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, LoadFromTest, ::testing::ValuesIn(kCases), caseName);

// The accepted spellings are compared exactly: "tRUE" and " 1" are false, since neither the
// environment overlay nor parseBool trims or folds case.
TEST(LoadFrom, DevValues) {
  struct {
    const char* value;
    bool want;
  } cases[] = {{"1", true},      {"t", true},     {"T", true},      {"TRUE", true}, {"true", true},
               {"True", true},   {"yes", false},  {"0", false},     {"", false},    {"false", false},
               {"tRUE", false},  {" 1", false},   {"on", false}};
  for (const auto& c : cases) {
    Config got = LoadFrom({}, {std::string("ZTV_DEV=") + c.value}, [] { return "h"; });
    EXPECT_EQ(got.Dev, c.want) << "DEV=\"" << c.value << "\"";
  }
}

// "2gb" is upper-cased to GB and loses its B, "4GiB" loses IB, and both end as G, a shift of 30
// bits. "4P" has an unknown unit. "99999999999T" would overflow: with a shift of 40 the largest
// accepted number is 16777215. Rejected values leave the default of 4 GiB.
TEST(LoadFrom, MediaCacheMaxValues) {
  struct {
    const char* value;
    std::uint64_t want;
  } cases[] = {{"1048576", 1048576},          {"512M", 512ull << 20},       {"4G", 4ull << 30},
               {"4GiB", 4ull << 30},          {"2gb", 2ull << 30},          {"10K", 10240},
               {"x", 4ull << 30},             {"-1", 4ull << 30},           {"4P", 4ull << 30},
               {"99999999999T", 4ull << 30},  {"", 4ull << 30}};
  for (const auto& c : cases) {
    Config got = LoadFrom({}, {std::string("ZTV_MEDIA_CACHE_MAX=") + c.value}, [] { return "h"; });
    EXPECT_EQ(got.MediaCacheMax, c.want) << "MEDIA_CACHE_MAX=\"" << c.value << "\"";
  }
}

// 23:59 is 23 * 60 + 59 = 1439, and " 03:30 " is trimmed and gives 210. "4:00" fails because two
// digits are required for each part. The default is 240, so that is the result of every rejected
// value, while "off" in either case gives -1.
TEST(LoadFrom, BrowserRefreshAtValues) {
  struct {
    const char* value;
    int want;
  } cases[] = {{"04:00", 240},  {"00:00", 0},   {"23:59", 1439}, {" 03:30 ", 210}, {"off", -1},  {"OFF", -1},
               {"24:00", 240},  {"12:60", 240}, {"4:00", 240},   {"04:0", 240},    {"04-00", 240}, {"0a:00", 240},
               {"", 240},       {"never", 240}, {"-1:00", 240}};
  for (const auto& c : cases) {
    Config got = LoadFrom({}, {std::string("ZTV_BROWSER_REFRESH_AT=") + c.value}, [] { return "h"; });
    EXPECT_EQ(got.BrowserRefreshAt, c.want) << "BROWSER_REFRESH_AT=\"" << c.value << "\"";
  }
}

// A valid value replaces both parts of the default: "300M" sets percent to 0 and "15%" sets bytes
// to 0. Blanks are trimmed around the value and again before the percent sign, so " 5 % " is 5. 90
// is the highest accepted percentage, and fractions are refused.
TEST(LoadFrom, MemoryLowValues) {
  const LowMemory kDefault{.bytes = 100ull << 20, .percent = 10};
  struct {
    const char* value;
    LowMemory want;
  } cases[] = {{"300M", {300ull << 20, 0}}, {"1G", {1ull << 30, 0}}, {"15%", {0, 15}},     {" 5 % ", {0, 5}},
               {"0", {0, 0}},               {"0%", {0, 0}},          {"90%", {0, 90}},     {"91%", kDefault},
               {"-5%", kDefault},           {"1.5%", kDefault},      {"%", kDefault},      {"lots", kDefault},
               {"", kDefault},              {"4P", kDefault},        {"10%%", kDefault}};
  for (const auto& c : cases) {
    Config got = LoadFrom({}, {std::string("ZTV_MEMORY_LOW=") + c.value}, [] { return "h"; });
    EXPECT_EQ(got.MemoryLow, c.want) << "MEMORY_LOW=\"" << c.value << "\"";
  }
}

// The default is the larger of 100 MiB and a tenth of the board's memory; no total overflows.
TEST(LowMemory, ThresholdIsTheLargerPart) {
  const LowMemory def = Defaults().MemoryLow;
  EXPECT_EQ(def.below(512ull << 20), 100ull << 20);           // a 512 MiB board: 100 MiB
  // below divides before it multiplies: 42949672 * 10 plus 96 * 10 / 100 = 9 gives 429496729, the
  // same as dividing the total by 10.
  EXPECT_EQ(def.below(4ull << 30), (4ull << 30) / 10);        // 4 GiB: 10 %
  // Both parts meet here, as a tenth of 1024000 KiB is also 102400.
  EXPECT_EQ(def.below(1000 * 1024, 1024), 102400u);           // in KiB: 100 MiB is 102400 KiB
  EXPECT_EQ(def.below(8 * 1024 * 1024, 1024), 838860u);       // 10 % of 8 GiB in KiB
  EXPECT_EQ((LowMemory{0, 0}).below(1ull << 40), 0u);
  // Multiplying this total by 90 first would overflow 64 bits; splitting it into quotient and
  // remainder does not.
  EXPECT_EQ((LowMemory{0, 90}).below(UINT64_MAX), UINT64_MAX / 100 * 90 + UINT64_MAX % 100 * 90 / 100);
  // A fixed size applies even when the total is 0.
  EXPECT_EQ((LowMemory{300ull << 20, 0}).below(0), 300ull << 20);
}

// The expected values are spelled out as literals, so a changed default has to be changed here as
// well. The durations are given in seconds: 86400 is 24 hours and 21600 is 6 hours.
TEST(Defaults, AreTheBuiltInRecord) {
  const Config& d = Defaults();
  EXPECT_EQ(d.WorkerURL, "https://api.zentrova.com");
  EXPECT_EQ(d.PortalURL, "https://app.zentrova.com");
  EXPECT_EQ(d.StateDir, "/var/lib/zentrova");
  EXPECT_EQ(d.ListenAddr, "127.0.0.1:8091");
  EXPECT_EQ(d.CDPURL, "http://127.0.0.1:9222");
  EXPECT_EQ(d.KioskUnit, "zentrova-kiosk.service");
  EXPECT_EQ(d.HeartbeatInterval, 30s);
  EXPECT_EQ(d.WatchdogTimeout, 75s);
  EXPECT_EQ(d.DefaultReload, 86400s);
  EXPECT_EQ(d.UpdateInterval, 21600s);
  EXPECT_EQ(d.ScreenCheckInterval, 300s);
  EXPECT_EQ(d.DisplayPowerCmd, "/usr/local/bin/zentrova-display");
  // The empty Hostname is what makes the loader ask the host-name source.
  EXPECT_TRUE(d.UpdateManifestURL.empty() && d.UpdatePublicKey.empty() && d.ForceHDMIMode.empty() &&
              d.Hostname.empty() && d.WifiCountry.empty() && d.EnrollToken.empty() && d.DisplayName.empty() &&
              d.GroupID.empty());
  EXPECT_FALSE(d.Dev);
  EXPECT_EQ(d.MediaCacheMax, 4ull << 30);
  EXPECT_EQ(d.BrowserRefreshAt, 4 * 60);
  EXPECT_EQ(d.MemoryLow, (LowMemory{.bytes = 100ull << 20, .percent = 10}));
}

// Load reads the real environment: a ZTV_ variable set here must show, and the host name must be
// the system's when none is configured.
TEST(Load, ReadsProcessEnvironmentAndSystemHostName) {
  // The environment is shared by the whole process, so the variable is removed again right after
  // Load and does not reach later tests.
  ASSERT_EQ(::setenv("ZTV_GROUP_ID", "from-env", 1), 0);
  ::unsetenv("ZTV_HOSTNAME");
  Config c = Load();
  ::unsetenv("ZTV_GROUP_ID");
  EXPECT_EQ(c.GroupID, "from-env");
  // Zero-filled and passed one byte short, so the name is terminated even if it is cut off.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  bool configured = false;  // a test machine could carry a real configuration file naming a host
  for (const char* f : {"/etc/zentrova/agent.conf", "/boot/firmware/zentrova.conf", "/boot/zentrova.conf"}) {
    std::map<std::string, std::string> t;
    readKV(f, t);
    // An empty HOSTNAME does not count, because the loader skips it and still asks the system.
    if (t.contains("HOSTNAME") && !t["HOSTNAME"].empty()) {
      configured = true;
    }
  }
  // With a name from a real file, the system's name need not be the result, so the comparison is
  // left out.
  if (!configured) {
    EXPECT_EQ(c.Hostname, host);
  }
}

// The key the install helper will check against comes only from files that no account but root can
// change: the agent compares its own key with this to refuse updates the helper would refuse.
TEST(RootOwnedValue, ReadsOnlyFilesNobodyButRootCanChange) {
  // Giving a file to another user with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as root and as another user";
  testing::TempDir dir("ztv-rootowned");
  struct File {
    const char* name;
    const char* text;
    mode_t mode;
    uid_t owner;
  };
  // The acceptable file comes first, so any later one wrongly read would replace its value. The
  // mode test masks with 022: 0664 leaves 020 and 0646 leaves 002, so both are refused, while 0644
  // leaves 0. The last file has an acceptable mode and fails by its owner alone.
  const File files[] = {
      {"root-0644", "UPDATE_PUBKEY=root\n", 0644, 0},
      {"group-writable", "UPDATE_PUBKEY=group\n", 0664, 0},
      {"world-writable", "UPDATE_PUBKEY=world\n", 0646, 0},
      {"other-owner", "UPDATE_PUBKEY=nobody\n", 0644, 65534},
  };
  std::vector<std::string> paths;
  for (const auto& f : files) {
    std::string path = dir.path() + "/" + f.name;
    ASSERT_TRUE(fs::writeFile(path, f.text, f.mode));
    // Set explicitly because the umask can take bits from a mode given at creation; a umask of 022
    // would turn 0664 into 0644 and spoil the case.
    ASSERT_EQ(::chmod(path.c_str(), f.mode), 0);
    ASSERT_EQ(::chown(path.c_str(), f.owner, 0), 0);
    paths.push_back(path);
  }
  // The link points to the acceptable file, so it can be refused just for being a link: lstat
  // looks at the link itself, which is not a regular file.
  std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(paths[0].c_str(), link.c_str()), 0);
  // Each file that is not root's alone is skipped, even when it comes later and would win.
  EXPECT_EQ(RootOwnedValue(paths, "UPDATE_PUBKEY"), "root");
  // With all sources refused the result is empty, the same as for a key that an accepted file does
  // not set.
  EXPECT_EQ(RootOwnedValue({paths[1], paths[2], paths[3], link}, "UPDATE_PUBKEY"), "");
  EXPECT_EQ(RootOwnedValue({paths[0]}, "WORKER_URL"), "");
}

}  // namespace
}  // namespace ztv::config
