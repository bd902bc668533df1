// Telemetry readers on fixture trees (a fake /proc and /sys), the two tools faked on PATH, and a
// real collection on this machine.
#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/fake_sudo.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::telemetry {
namespace {

using namespace std::chrono_literals;

// The parent context of the tests; those that need a deadline derive one from it.
const Context bg = Context::background();

class Tree : public ::testing::Test {
 protected:
  // Writing to the same path again replaces the content, so a test can change a file between two
  // readings. The stream is a temporary that closes at the end of its statement, so the text is on
  // disk before any reader opens it.
  void put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::ofstream(root + path, std::ios::binary) << text;
  }
  testing::TempDir dir{"ztv-tree"};
  // Initialised from dir, so it has to stay declared after it.
  const std::string root = dir.path();
};

TEST_F(Tree, HardwareModelSerialAndStorage) {
  // The length is given because a string built from the bare literal would stop at the first NUL:
  // 30 visible characters and two NULs make 32.
  put("/proc/device-tree/model", std::string("Raspberry Pi 5 Model B Rev 1.0\0\0", 32));
  put("/proc/cpuinfo", "processor\t: 0\nSerial\t\t: 10000000abcdef01\nModel : x\n");
  put("/proc/meminfo", "MemTotal:        8245700 kB\n");
  put("/proc/mounts", "/dev/nvme0n1p2 / ext4 rw 0 0\n");
  put("/etc/machine-id", "machineid\n");
  auto hw = Hardware(root);
  EXPECT_EQ(hw.Model, "Raspberry Pi 5 Model B Rev 1.0");
  EXPECT_EQ(hw.Serial, "10000000abcdef01");
  // 8245700 KiB divided by 1024 is 8052.4, and the remainder is dropped.
  EXPECT_EQ(hw.MemoryMB, 8052);
  EXPECT_EQ(hw.Storage, "ssd");
  EXPECT_FALSE(hw.Arch.empty());

  // The key must be exactly Serial, so Serials does not match and the machine-id, present all
  // along, is used now.
  put("/proc/cpuinfo", "processor\t: 0\nSerials : not this\n");
  put("/proc/mounts", "/dev/mmcblk0p2 / ext4 rw 0 0\n");
  std::filesystem::remove(root + "/proc/device-tree/model");
  hw = Hardware(root);
  EXPECT_EQ(hw.Model, "unknown");
  EXPECT_EQ(hw.Serial, "machineid");
  EXPECT_EQ(hw.Storage, "microsd");
  std::filesystem::remove(root + "/proc/mounts");
  EXPECT_EQ(Hardware(root).Storage, "microsd");
}

TEST_F(Tree, CpuPercentCoversTheTimeSinceTheLastCall) {
  CpuSampler cpu;
  EXPECT_EQ(cpuPercent(root, cpu), 0);  // no file
  // Sets the baseline at 1000 ticks with 800 idle. The cpu0 line is there to show that only the
  // first line is read.
  put("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4 5\n");
  EXPECT_EQ(cpuPercent(root, cpu), 0);  // first reading
  put("/proc/stat", "cpu  200 0 150 1050 0 0 0 0 0 0\n");
  // 400 ticks, 250 idle: 37.5 %
  EXPECT_DOUBLE_EQ(cpuPercent(root, cpu), 37.5);
  // The total is unchanged at 1400, so there is no interval to divide by.
  put("/proc/stat", "cpu  200 0 150 1050 0 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(cpuPercent(root, cpu), 37.5);  // no time passed: the last figure stays
  put("/proc/stat", "cpu  301 0 150 1350 0 0 0 0 0 0\n");
  // 401 ticks, 300 idle: 25.187… cut to 25.1
  EXPECT_DOUBLE_EQ(cpuPercent(root, cpu), 25.1);
  // Too few fields, a wrong label, an empty file and stray text: each gives 0, not the earlier
  // 25.1 that the sampler still holds.
  for (std::string bad : {"cpu 1 2 3\n", "cpux 1 2 3 4 5\n", "", "garbage"}) {
    put("/proc/stat", bad);
    EXPECT_EQ(cpuPercent(root, cpu), 0) << bad;
  }
}

TEST_F(Tree, MemoryDropsRemainders) {
  EXPECT_EQ(meminfo(root), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  struct Case {
    std::string text;
    std::int64_t used, total;
  } cases[] = {
      {"MemTotal:  2048000 kB\nMemFree: 1 kB\nMemAvailable: 1047000 kB\n", 977, 2000},
      {"MemTotal:  4096 kB\nMemAvailable: 3073 kB\n", 0, 4},
      {"MemTotal:  1047552 kB\nMemAvailable: 0 kB\n", 1023, 1023},
      {"MemTotal:  1023 kB\n", 0, 0},
      {"MemTotal: 2048 kB\n", 2, 2},
      {"MemTotal: lots kB\nMemAvailable: 5 kB\n", 0, 0},
      {" MemTotal: 2048 kB\n", 0, 0},  // the key is not trimmed
  };
  // In the first case 1001000 KiB are used, which is 977.5 MiB, cut to 977. Where MemAvailable is
  // missing it counts as 0, so all of MemTotal is used. A malformed MemTotal is 0, and the used
  // amount then stays at 0 instead of going below it.
  for (const auto& c : cases) {
    put("/proc/meminfo", c.text);
    EXPECT_EQ(meminfo(root), (std::pair<std::int64_t, std::int64_t>{c.used, c.total})) << c.text;
  }
}

// Numbers no kernel writes: nothing overflows (the sanitizer build watches), and what makes no
// sense as a count of kibibytes counts as 0.
TEST_F(Tree, HostileMemoryFiguresGiveZeroesNotOverflows) {
  // The first case reaches this for both figures: the negative MemAvailable is read as 0, so
  // everything counts as used.
  constexpr std::int64_t kMaxMiB = INT64_MAX / 1024;
  struct Case {
    std::string text;
    std::int64_t used, total;
  } cases[] = {
      {"MemTotal: 9223372036854775807 kB\nMemAvailable: -9223372036854775808 kB\n", kMaxMiB, kMaxMiB},
      {"MemTotal: -9223372036854775808 kB\nMemAvailable: 9223372036854775807 kB\n", 0, 0},
      {"MemTotal: 18446744073709551615 kB\nMemAvailable: 0 kB\n", 18014398509481983, 18014398509481983},
      {"MemTotal: 99999999999999999999999 kB\nMemAvailable: 1 kB\n", 0, 0},
      {"MemTotal: 1024 kB\nMemAvailable: 4096 kB\n", 0, 1},  // more available than there is
      {"MemTotal: -2048 kB\nMemAvailable: -4096 kB\n", 0, 0},
  };
  // The third total is the largest unsigned 64-bit value and still parses; dividing it by 1024
  // gives 18014398509481983. The 23-digit one does not fit and becomes 0.
  for (const auto& c : cases) {
    put("/proc/meminfo", c.text);
    EXPECT_EQ(meminfo(root), (std::pair<std::int64_t, std::int64_t>{c.used, c.total})) << c.text;
  }
}

// The figures memory-pressure care works with, in KiB as the kernel writes them.
TEST_F(Tree, MemoryInKibibytes) {
  EXPECT_EQ(memory(root), (Memory{}));  // no file
  struct Case {
    std::string text;
    Memory want;
  } cases[] = {
      {"MemTotal:  2048000 kB\nMemFree: 1 kB\nMemAvailable: 1047000 kB\n", {2048000, 1047000}},
      {"MemAvailable: 5 kB\n", {0, 5}},
      {"MemTotal: 1023 kB\n", {1023, 0}},
      {"MemTotal: lots kB\nMemAvailable: -5 kB\n", {0, 0}},
  };
  // No division here, so 1023 KiB stays 1023, and each field falls to 0 on its own without
  // affecting the other.
  for (const auto& c : cases) {
    put("/proc/meminfo", c.text);
    EXPECT_EQ(memory(root), c.want) << c.text;
  }
}

TEST_F(Tree, DiskUptimeTemperature) {
  // Everything is available, so used is 0. The total of 31.99 is cut to 31.9, where rounding would
  // show 32.0.
  EXPECT_EQ(diskFromStats(31'990'000, 31'990'000, 1000), (std::pair<double, double>{0, 31.9}));
  // The total is 40.96e9 bytes, shown as 40.9.
  EXPECT_EQ(diskFromStats(10'000'000, 2'500'000, 4096), (std::pair<double, double>{30.7, 40.9}));
  auto real = disk(root + "/no/such/dir");  // falls back to "/"
  EXPECT_GT(real.second, 0);
  // Only the first word is read and its fraction is dropped, so 0.99 seconds is 0; a first word
  // that is no number gives 0 as well.
  for (auto [text, want] : std::vector<std::pair<std::string, std::int64_t>>{
           {"12345.67 4000.00\n", 12345}, {"", 0}, {"abc 1\n", 0}, {"0.99", 0}}) {
    put("/proc/uptime", text);
    EXPECT_EQ(uptime(root), want) << text;
  }
  EXPECT_EQ(cpuTemp(root), 0);
  put("/sys/class/thermal/thermal_zone0/temp", "48312\n");
  EXPECT_DOUBLE_EQ(cpuTemp(root), 48.312);
  // The reader takes whole numbers only, so a decimal point makes the value malformed.
  put("/sys/class/thermal/thermal_zone0/temp", "48.3\n");
  EXPECT_EQ(cpuTemp(root), 0);
}

TEST_F(Tree, Hdmi) {
  EXPECT_EQ(hdmi(root), (std::pair<bool, std::string>{false, ""}));
  put("/sys/class/drm/card1-HDMI-A-1/status", "disconnected\n");
  put("/sys/class/drm/card1-HDMI-A-2/status", "connected\n");
  put("/sys/class/drm/card1-HDMI-A-2/modes", "1920x1080\n1280x720\n");
  // This name sorts before the HDMI ones, so without the check on the name it would be found first
  // and returned without a mode.
  put("/sys/class/drm/card1-DSI-1/status", "connected\n");
  EXPECT_EQ(hdmi(root), (std::pair<bool, std::string>{true, "1920x1080"}));
  put("/sys/class/drm/card1-HDMI-A-2/modes", "");
  EXPECT_EQ(hdmi(root), (std::pair<bool, std::string>{true, ""}));
  // A blank first line gives an empty mode; the reader does not go on to the second line.
  put("/sys/class/drm/card1-HDMI-A-2/modes", "\n1920x1080\n");
  EXPECT_EQ(hdmi(root), (std::pair<bool, std::string>{true, ""}));
}

TEST(Routes, DefaultRouteAndAddresses) {
  const std::string head = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
  // eth0 replaces wlan0 with the lower metric, 100 against 600, and eth1 with an equal metric does
  // not replace eth0. The last row has metric 0, yet its destination is a network and not the
  // default. The gateway 010AA8C0 read from its last byte is 192.168.10.1.
  auto route = parseDefaultRoute(head +
                                 "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                 "eth0\t00000000\t010AA8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                 "eth1\t00000000\t020AA8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                 "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  EXPECT_EQ(route, (std::pair<std::string, std::string>{"eth0", "192.168.10.1"}));
  // A default route without a gateway still names its interface.
  EXPECT_EQ(parseDefaultRoute(head + "wlan0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"),
            (std::pair<std::string, std::string>{"wlan0", ""}));
  // A route that is not up, or too few fields, or only the title line: no default route.
  EXPECT_EQ(parseDefaultRoute(head + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"),
            (std::pair<std::string, std::string>{"", ""}));
  // The first line is skipped as the title whatever it holds, so a lone route row is not seen.
  EXPECT_EQ(parseDefaultRoute("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n"),
            (std::pair<std::string, std::string>{"", ""}));
  // Eight fields are just enough, blanks separate as well as tabs, and a metric that is not a
  // number counts as 0.
  EXPECT_EQ(parseDefaultRoute(head + "eth0 00000000 0101A8C0 3 0 0 x 0\n"),
            (std::pair<std::string, std::string>{"eth0", "192.168.1.1"}));
  EXPECT_EQ(hexIPv4("0101A8C0"), "192.168.1.1");
  EXPECT_EQ(hexIPv4("00000000"), "");
  // Nine digits do not fit 32 bits, so the text is refused, not cut.
  EXPECT_EQ(hexIPv4("1FFFFFFFF"), "");
  EXPECT_EQ(hexIPv4("zz"), "");

  auto ip = [](int a, int b, int c, int d) { return static_cast<std::uint32_t>(a << 24 | b << 16 | c << 8 | d); };
  std::vector<Interface> all = {
      {"lo", true, true, {{ip(127, 0, 0, 1), 0xFF000000}}},
      {"wlan0", true, false, {{ip(169, 254, 3, 4), 0xFFFF0000}, {ip(192, 168, 1, 20), 0xFFFFFF00}}},
      {"eth0", true, false, {{ip(10, 0, 0, 5), 0xFFFF0000}}},
      {"eth1", false, false, {{ip(10, 1, 0, 5), 0xFFFF0000}}},
  };
  // The link-local address listed first on wlan0 is skipped in favour of the next one, and the
  // default route outranks the wired eth0.
  auto viaDefault = network(all, {"wlan0", "192.168.1.1"});
  EXPECT_EQ(viaDefault.ip, "192.168.1.20");
  EXPECT_FALSE(viaDefault.wired);
  EXPECT_EQ(viaDefault.prefix, 24);
  EXPECT_EQ(viaDefault.gateway, "192.168.1.1");
  EXPECT_EQ(viaDefault.iface, "wlan0");
  // Without a route wlan0 is the first candidate and the wired eth0 replaces it. lo is left out as
  // a loopback and eth1 because it is down.
  auto noRoute = network(all, {"", ""});
  EXPECT_EQ(noRoute.ip, "10.0.0.5");
  EXPECT_TRUE(noRoute.wired);
  EXPECT_EQ(noRoute.prefix, 16);
  EXPECT_EQ(noRoute.gateway, "");
  EXPECT_EQ(noRoute.iface, "");
  auto firstWireless = network({all[1]}, {"", ""});
  EXPECT_EQ(firstWireless.ip, "192.168.1.20");
  EXPECT_EQ(network({all[2]}, {"wlan0", "192.168.1.1"}).ip, "");  // default interface without an address
  EXPECT_EQ(network({{"wlan0", true, false, {{ip(169, 254, 3, 4), 0xFFFF0000}}}}, {"", ""}).ip, "");
  // The ones in this mask are not contiguous, so there is no prefix length to report.
  EXPECT_EQ(network({{"eth0", true, false, {{ip(10, 0, 0, 1), 0xFF00FF00}}}}, {"", ""}).prefix, 0);
  // A mask of all ones is the case in which the full-width shift has to be avoided.
  EXPECT_EQ(network({{"eth0", true, false, {{ip(10, 0, 0, 1), 0xFFFFFFFF}}}}, {"", ""}).prefix, 32);
}

TEST_F(Tree, WifiSignalAndNameWithAFakeIw) {
  testing::FakeSudo fakes;
  // The fake records its arguments and prints two SSID lines, so the test can check both the
  // command and that the last name wins, without its surrounding blanks.
  fakes.program("iw", "echo \"$*\" >> '" + fakes.dir() + "/iw.calls'\n"
                      "printf 'Connected to 11:22:33:44:55:66 (on wlan0)\\n\\tSSID: Old\\n\\tSSID:  Office Net \\n\\tsignal: -48 dBm\\n'");
  const std::string head = "Inter-| sta-|   Quality        |   Discarded packets\n face | tus | link level noise |  nwid\n";
  EXPECT_EQ(wifi(bg, root), (std::pair<std::string, std::int64_t>{"", 0}));  // no file
  // The third value, -0., parses to zero, which stands for no signal.
  put("/proc/net/wireless", head + " wlan0: 0000   70.  -0.  -256        0      0\n");
  EXPECT_EQ(wifi(bg, root), (std::pair<std::string, std::int64_t>{"", 0}));  // signal 0
  put("/proc/net/wireless", head);
  EXPECT_EQ(wifi(bg, root), (std::pair<std::string, std::int64_t>{"", 0}));
  EXPECT_FALSE(std::filesystem::exists(fakes.dir() + "/iw.calls"));  // no command when there is no signal
  // The stray letter makes the level malformed, which counts as no signal and not as -4.
  put("/proc/net/wireless", head + " wlan0: 0000   70.  -4x8.  -256\n");
  EXPECT_EQ(wifi(bg, root), (std::pair<std::string, std::int64_t>{"", 0}));  // not a number
  // The line with a single word is passed over and the one after it supplies the level.
  put("/proc/net/wireless", head + " short\n wlan1: 0000   70.  -48.  -256        0      0\n");
  EXPECT_EQ(wifi(bg, root), (std::pair<std::string, std::int64_t>{"Office Net", -48}));
  std::ifstream calls(fakes.dir() + "/iw.calls");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line, "dev wlan0 link");
  fakes.program("iw", "sleep 60");
  auto start = std::chrono::steady_clock::now();
  // The caller's deadline of 200 ms is shorter than the reader's own limit of 3 s and must end the
  // command. The signal was read before it, so only the name is lost.
  EXPECT_EQ(wifi(bg.withTimeout(200ms), root), (std::pair<std::string, std::int64_t>{"", -48}));
  // A loose bound, to allow for a slow machine, but still far below the 60 s the fake would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Throttled, BitsNowCountBitsInThePastDoNot) {
  struct Case {
    std::string out;
    bool want;
  } cases[] = {{"throttled=0x50000\n", false}, {"throttled=0x50001", true}, {"throttled=0x50004", true},
               {"throttled=0x8", true},        {"throttled=0x0", false},     {"throttled=zz", false},
               {"no equals sign", false},      {"", false},                  {"throttled=F", true}};
  // 0x50000 has only past conditions set, while 0x50001 and 0x50004 each add a current one. The
  // hex prefix is optional, as the last case shows.
  for (const auto& c : cases) EXPECT_EQ(throttledFromOutput(c.out), c.want) << c.out;

  testing::FakeSudo fakes;
  // The fake answers only when its arguments are exactly get_throttled, so this also checks the
  // command line.
  fakes.program("vcgencmd", "[ \"$*\" = get_throttled ] && echo throttled=0x50005");
  EXPECT_TRUE(throttled(bg));
  // The same good line, but a failing exit status makes it count for nothing.
  fakes.program("vcgencmd", "echo throttled=0x50005; exit 1");
  EXPECT_FALSE(throttled(bg));
  fakes.program("vcgencmd", "sleep 60");
  EXPECT_FALSE(throttled(bg.withTimeout(200ms)));
  testing::ScopedPath none(fakes.dir() + "/none");
  EXPECT_FALSE(throttled(bg));
}

TEST(Collect, ARealCollectionOnThisMachine) {
  // A sampler of its own, not the process-wide one, so the first figure must be 0 whatever ran
  // earlier in this process.
  CpuSampler cpu;
  auto first = Collect(bg.withTimeout(5s), "/tmp", "", cpu);
  EXPECT_EQ(first.CPUPercent, 0);
  EXPECT_GT(first.MemTotalMB, 0);
  EXPECT_GT(first.MemUsedMB, 0);
  EXPECT_LE(first.MemUsedMB, first.MemTotalMB);
  EXPECT_GT(first.UptimeS, 0);
  EXPECT_GT(first.DiskTotalGB, 0);
  EXPECT_LE(first.DiskUsedGB, first.DiskTotalGB);
  // Busy for a moment, so that the next reading sees load.
  auto until = std::chrono::steady_clock::now() + 300ms;
  // volatile keeps the compiler from dropping the writes that make the load.
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  // The same sampler again, so the figure covers the time since the first collection, including
  // the busy loop.
  auto second = Collect(bg.withTimeout(5s), "/tmp", "", cpu);
  EXPECT_GT(second.CPUPercent, 0);
  EXPECT_LE(second.CPUPercent, 100);
  // Whatever the interfaces, the record is consistent.
  if (!second.Iface.empty()) {
    // network() fills iface only in a record that already has an address, so a name without an
    // address would be a contradiction.
    EXPECT_FALSE(second.IP.empty());
  }
}

}  // namespace
}  // namespace ztv::telemetry
