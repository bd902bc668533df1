// The file and tool readers of a telemetry collection.
#include <dirent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "telemetry/telemetry.hpp"

namespace ztv::telemetry {

using namespace std::chrono_literals;

namespace {

// The views point into text, which must outlive them. Blank lines inside the text are kept, so
// callers can skip title lines by index; a final newline adds no empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// All or nothing: the whole text must be one number that fits T, otherwise the result is 0.
// from_chars accepts neither a leading plus nor blanks, so the plus is dropped here and callers
// trim. For an unsigned T a minus sign is malformed as well, which gives 0 instead of a wrapped
// value.
template <typename T>
T number(std::string_view s, int base = 10) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : T{};
}

double decimal(std::string_view s, bool& ok) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  std::string text(s);
  char* end = nullptr;
  double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  // Trailing characters, infinity and NaN are all refused; ok lets the caller tell a real 0 from a
  // malformed value.
  ok = !text.empty() && end == text.c_str() + text.size() && std::isfinite(v);
  return ok ? v : 0;
}

// Cuts toward zero to one decimal.
double oneDecimal(double v) { return std::trunc(v * 10) / 10; }

}  // namespace

double cpuTemp(const std::string& root) {
  auto text = fs::readFile(root + "/sys/class/thermal/thermal_zone0/temp");
  if (!text) return 0;
  // The kernel writes thousandths of a degree: 48312 becomes 48.312.
  return static_cast<double>(number<std::int64_t>(trimSpace(*text))) / 1000;
}

double CpuSampler::sample(std::string_view statText, bool readable) {
  // The lock covers the whole comparison with the stored sample, so concurrent callers cannot mix
  // the totals of one reading with the idle time of another.
  std::lock_guard lk(mu);
  if (!readable) return 0;
  auto first = statText.substr(0, statText.find('\n'));
  auto f = splitWords(first);
  // Index 4 is read as idle time, so at least five words are needed. This return and the one above
  // leave the stored sample alone, and the next good reading is measured from the last good one.
  if (f.size() <= 4 || f[0] != "cpu") return 0;
  double total = 0, idle = 0;
  for (std::size_t i = 1; i < f.size(); ++i) {
    double v = static_cast<double>(number<std::uint64_t>(f[i]));
    total += v;
    if (i == 4) idle = v;
  }
  // A previous total of 0 means there is no earlier sample. Requiring growth avoids dividing by
  // zero and ignores counters that went backwards; in both cases the last figure is returned
  // again.
  if (prevTotal != 0 && total > prevTotal) {
    double busy = 1 - (idle - prevIdle) / (total - prevTotal);
    // Cuts to one decimal of a percent: 401 ticks with 300 idle give a busy share of 0.25187, then
    // 251 after the cut, then 25.1.
    last = std::trunc(busy * 1000) / 10;
  }
  prevIdle = idle;
  prevTotal = total;
  return last;
}

double cpuPercent(const std::string& root, CpuSampler& cpu) {
  auto text = fs::readFile(root + "/proc/stat");
  return cpu.sample(text ? std::string_view(*text) : std::string_view(), text.has_value());
}

std::pair<std::int64_t, std::int64_t> meminfo(const std::string& root) {
  auto text = fs::readFile(root + "/proc/meminfo");
  return text ? meminfoFromText(*text) : std::pair<std::int64_t, std::int64_t>{0, 0};
}

Memory memory(const std::string& root) {
  auto text = fs::readFile(root + "/proc/meminfo");
  return text ? memoryFromText(*text) : Memory{};
}

Memory memoryFromText(std::string_view text) {
  // Kibibytes are never negative: a value that is not a plain count is 0.
  Memory m;
  for (auto line : lines(text)) {
    auto colon = line.find(':');
    // Only the part after the colon is trimmed below; a key with blanks in front does not match.
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (value.ends_with("kB")) value = trimSpace(value.substr(0, value.size() - 2));
    if (key == "MemTotal") m.totalKiB = number<std::uint64_t>(value);
    else if (key == "MemAvailable") m.availableKiB = number<std::uint64_t>(value);
  }
  return m;
}

std::pair<std::int64_t, std::int64_t> meminfoFromText(std::string_view text) {
  // Unsigned, no file can make the difference overflow; the used amount is 0 when more is
  // available than there is.
  Memory m = memoryFromText(text);
  std::uint64_t used = m.totalKiB > m.availableKiB ? m.totalKiB - m.availableKiB : 0;
  // The subtraction is done in KiB and divided afterwards: 4096 less 3073 leaves 1023 KiB, which
  // is 0 MiB, where dividing first would give 4 less 3, so 1. After the division by 1024 any
  // unsigned 64-bit value fits the signed result.
  return {static_cast<std::int64_t>(used / 1024), static_cast<std::int64_t>(m.totalKiB / 1024)};
}

std::pair<double, double> diskFromStats(std::uint64_t blocks, std::uint64_t available, std::uint64_t blockSize) {
  double total = static_cast<double>(blocks) * static_cast<double>(blockSize);
  // Done in double because an unsigned difference would wrap if available exceeded blocks. With
  // 10,000,000 blocks of 4096 bytes and 2,500,000 available, used is 30.72e9 and is reported as
  // 30.7.
  double used = (static_cast<double>(blocks) - static_cast<double>(available)) * static_cast<double>(blockSize);
  return {oneDecimal(used / 1e9), oneDecimal(total / 1e9)};
}

std::pair<double, double> disk(const std::string& dir) {
  struct statvfs st{};
  // The root file system is asked only when dir cannot be, for instance because it does not exist
  // yet.
  if (::statvfs(dir.c_str(), &st) != 0 && ::statvfs("/", &st) != 0) return {0, 0};
  // f_blocks and f_bavail are counted in units of f_frsize, not f_bsize. f_bavail leaves out the
  // blocks reserved for root, so those count as used.
  return diskFromStats(st.f_blocks, st.f_bavail, st.f_frsize);
}

std::int64_t uptime(const std::string& root) {
  auto text = fs::readFile(root + "/proc/uptime");
  if (!text) return 0;
  auto f = splitWords(*text);
  if (f.empty()) return 0;
  bool ok = false;
  double v = decimal(f[0], ok);
  // Converting a double outside the range of int64 is undefined, so the bound, just under 2^63, is
  // checked before the cast.
  return ok && std::fabs(v) < 9e18 ? static_cast<std::int64_t>(v) : 0;
}

bool throttledFromOutput(std::string_view output) {
  std::string_view text = trimSpace(output);
  auto eq = text.find('=');
  // Without an equals sign the text becomes empty, which number() turns into 0, hence not
  // throttled. The 0x has to go as well, since from_chars does not accept a prefix in base 16.
  text = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
  if (text.starts_with("0x")) text.remove_prefix(2);
  // Bits 0 to 3 are the conditions now; bits 16 and up the same ones in the past.
  return (number<std::uint64_t>(text, 16) & 0xF) != 0;
}

bool throttled(const Context& ctx) {
  if (!lookPath("vcgencmd")) return false;
  auto limited = ctx.withTimeout(3s);
  auto r = run(limited, Command{.program = "vcgencmd", .args = {"get_throttled"}});
  limited.cancel();
  // Output counts only from a run that succeeded; a plausible line followed by a failing exit
  // status is ignored.
  return r.ok() && throttledFromOutput(r.out);
}

std::pair<bool, std::string> hdmi(const std::string& root) {
  std::string drm = root + "/sys/class/drm";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(drm.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting makes the choice between several connected outputs
  // repeatable, the first by name.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.find("HDMI") == std::string::npos) continue;
    auto status = fs::readFile(drm + "/" + name + "/status");
    if (trimSpace(status.value_or("")) != "connected") continue;
    std::string mode;
    if (auto modes = fs::readFile(drm + "/" + name + "/modes")) {
      auto nl = modes->find('\n');
      // Only the first line is taken as the mode. If it is blank the mode stays empty, and the
      // output still counts as connected.
      if (nl != 0) mode = modes->substr(0, nl);
    }
    return {true, mode};
  }
  return {false, ""};
}

// On a little-endian board the route table prints the address with its first octet in the lowest
// byte: 0101A8C0 gives C0, A8, 01, 01, so 192.168.1.1. Zero, malformed and oversized values all
// give an empty string.
std::string hexIPv4(std::string_view text) {
  auto v = number<std::uint32_t>(text, 16);
  if (v == 0) return "";
  return std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) +
         "." + std::to_string(v >> 24);
}

std::pair<std::string, std::string> parseDefaultRoute(std::string_view text) {
  auto all = lines(text);
  bool found = false;
  std::int64_t best = 0;
  std::string iface, gateway;
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto f = splitWords(all[i]);
    // Word 1 is the destination, all zeroes for a default route, and bit 0 of the flags in word 3
    // says the route is up.
    if (f.size() < 8 || f[1] != "00000000" || (number<std::uint64_t>(f[3], 16) & 1) == 0) continue;
    auto metric = number<std::int64_t>(f[6]);
    // The lowest metric wins and the earlier row wins a tie. found is needed because best starts
    // at 0, which is itself a valid metric.
    if (found && metric >= best) continue;
    found = true;
    best = metric;
    iface = f[0];
    gateway = hexIPv4(f[2]);
  }
  return {iface, gateway};
}

std::pair<std::string, std::string> defaultRoute(const std::string& root) {
  auto text = fs::readFile(root + "/proc/net/route");
  if (!text) return {"", ""};
  return parseDefaultRoute(*text);
}

std::pair<std::string, std::int64_t> wifi(const Context& ctx, const std::string& root) {
  auto text = fs::readFile(root + "/proc/net/wireless");
  if (!text) return {"", 0};
  auto all = lines(*text);
  std::int64_t signal = 0;
  // The first two lines are titles. Lines with fewer than four words are passed over, and the
  // first full one decides, even if its level is malformed.
  for (std::size_t i = 2; i < all.size(); ++i) {
    auto f = splitWords(all[i]);
    if (f.size() < 4) continue;
    std::string_view level = f[3];
    if (level.ends_with('.')) level.remove_suffix(1);
    bool ok = false;
    double v = decimal(level, ok);
    signal = ok && std::fabs(v) < 1e6 ? static_cast<std::int64_t>(v) : 0;
    break;
  }
  // A level of 0 stands for no connection, so iw is not started at all.
  if (signal == 0) return {"", 0};
  std::string name;
  if (lookPath("iw")) {
    auto limited = ctx.withTimeout(3s);
    auto r = run(limited, Command{.program = "iw", .args = {"dev", "wlan0", "link"}});
    limited.cancel();
    if (r.ok()) {
      for (auto line : lines(r.out)) {
        line = trimSpace(line);
        // Should several SSID lines appear, the last one wins. When iw is absent, fails or runs
        // out of time the name stays empty, but the signal is still returned.
        if (line.starts_with("SSID:")) name = trimSpace(line.substr(5));
      }
    }
  }
  return {name, signal};
}

}  // namespace ztv::telemetry
