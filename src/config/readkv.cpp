// The key=value file format of the configuration files: comments, optional ZTV_ prefix on keys,
// surrounding quotes stripped from values.
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"

namespace ztv::config {

namespace {

// Longer lines end the reading of the file; this also bounds the memory a broken file can take.
constexpr size_t kMaxLine = 65536;

bool isQuote(char c) { return c == '"' || c == '\''; }

// Strips every leading and trailing quote character, not one matching pair: operators quote
// values in shell style and sometimes get it half right, and a value never begins or ends with
// a quote on purpose.
std::string_view unquote(std::string_view v) {
  while (!v.empty() && isQuote(v.front())) v.remove_prefix(1);
  while (!v.empty() && isQuote(v.back())) v.remove_suffix(1);
  return v;
}

void takeLine(std::string_view line, std::map<std::string, std::string>& table) {
  line = trimSpace(line);
  if (line.empty() || line.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = trimSpace(line.substr(0, eq));
  if (key.size() >= 4 && key.starts_with("ZTV_")) key.remove_prefix(4);
  table[std::string(key)] = std::string(unquote(trimSpace(line.substr(eq + 1))));
}

// Splits the bytes read so far into lines. Returns false once a line is too long.
bool takeLines(std::string& pending, std::map<std::string, std::string>& table) {
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) return false;
    takeLine(line, table);
  }
  pending.erase(0, start);
  // A partial line may still lose a final "\r", so it is too long only beyond one more byte.
  return pending.size() <= kMaxLine + 1;
}

}  // namespace

void readKV(const std::string& path, std::map<std::string, std::string>& table) {
  // A FIFO or a device put in place of a configuration file must not stall startup.
  auto fd = fs::openRegular(path);
  if (!fd) return;
  std::string pending;
  char buf[16384];
  bool atEnd = false;
  while (!atEnd) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // a read error keeps the lines already taken, not a partial one
    atEnd = n == 0;
    pending.append(buf, static_cast<size_t>(n));
    if (!takeLines(pending, table)) break;
  }
  fd->reset();
  if (!atEnd) return;
  // The last line needs no line feed.
  std::string_view last(pending);
  if (last.ends_with('\r')) last.remove_suffix(1);
  if (!last.empty() && last.size() <= kMaxLine) takeLine(last, table);
}

}  // namespace ztv::config
