#include "testing/fake_programs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fd.hpp"
#include "base/fs.hpp"

namespace ztv::testing {

namespace {

std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Each call takes the next free number by creating its record directory (mkdir is atomic, so
// concurrent calls never share one); the record is complete once the "done" file exists. The file
// "next" is only a hint where to start, read without a fork: a call does not try every number
// taken before it, and a stale or half-written hint only costs a few more tries.
std::string script(const std::string& records, std::string_view name, std::string_view body, bool recordInput) {
  std::string s = "#!/bin/sh\n";
  s += "records=" + shellQuoted(records) + "\n";
  s += "n=1\nread n 2>/dev/null < \"$records/next\"\ncase \"$n\" in ''|*[!0-9]*) n=1 ;; esac\n";
  s += "while ! mkdir \"$records/$n\" 2>/dev/null; do [ -d \"$records\" ] || exit 127; n=$((n+1)); done\n";
  s += "echo $((n+1)) > \"$records/next\"\n";
  s += "printf '%s' " + shellQuoted(name) + " > \"$records/$n/program\"\n";
  s += "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$records/$n/args\"\n";
  if (recordInput) s += "cat > \"$records/$n/input\"\nexec < \"$records/$n/input\"\n";
  s += ": > \"$records/$n/done\"\n";
  s += std::string(body) + "\n";
  return s;
}

std::vector<std::string> splitArgs(const std::string& raw) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(raw.substr(start, end - start));
  }
  return args;
}

}  // namespace

FakePrograms::FakePrograms() : bin_("ztv-fakebin"), records_("ztv-fakecalls") {}

bool FakePrograms::add(std::string_view name, std::string_view body, bool recordInput) {
  if (!bin_.ok() || !records_.ok() || name.empty() || name.find('/') != std::string_view::npos) return false;
  return replaceFile(bin_.file(name), script(records_.path(), name, body, recordInput), 0755);
}

bool replaceFile(const std::string& path, std::string_view text, mode_t mode) {
  std::string temp = path + ".new";
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.open()) return false;
  bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  written = ::fchmod(fd.get(), mode) == 0 && written;  // the mode as given, whatever the umask
  written = fd.close() == 0 && written;
  return written && ::rename(temp.c_str(), path.c_str()) == 0;
}

std::string FakePrograms::path() const {
  const char* old = ::getenv("PATH");
  return dir() + ":" + (old ? old : "/usr/local/bin:/usr/bin:/bin");
}

std::vector<FakeCall> FakePrograms::calls() const {
  std::vector<std::pair<long, FakeCall>> numbered;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(records_.path(), ec)) {
    std::string dir = entry.path().string();
    if (!std::filesystem::exists(fs::join(dir, "done"), ec)) continue;  // still being recorded
    FakeCall call;
    call.program = fs::readFile(fs::join(dir, "program")).value_or("");
    call.args = splitArgs(fs::readFile(fs::join(dir, "args")).value_or(""));
    call.input = fs::readFile(fs::join(dir, "input")).value_or("");
    numbered.emplace_back(std::atol(entry.path().filename().c_str()), std::move(call));
  }
  std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FakeCall> out;
  for (auto& [number, call] : numbered) out.push_back(std::move(call));
  return out;
}

std::vector<FakeCall> FakePrograms::calls(std::string_view program) const {
  std::vector<FakeCall> out;
  for (auto& call : calls()) {
    if (call.program == program) out.push_back(std::move(call));
  }
  return out;
}

ScopedPath::ScopedPath(const FakePrograms& fakes) : ScopedPath(fakes.path()) {}

ScopedPath::ScopedPath(const std::string& value) {
  if (const char* old = ::getenv("PATH")) {
    had_ = true;
    old_ = old;
  }
  ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (had_) ::setenv("PATH", old_.c_str(), 1);
  else ::unsetenv("PATH");
}

}  // namespace ztv::testing
