// The key=value configuration reader, on any file contents and any environment entries: reading
// and loading never fail or crash, and no key or value spans lines.
#include <map>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "config/config.hpp"
#include "fuzz.hpp"
#include "testing/temp_dir.hpp"

using namespace ztv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::TempDir dir("ztv-fuzz-config");
  auto input = fuzz::text(data, size);
  std::string path = dir.write("agent.conf", input);
  fuzz::require(!path.empty(), "the input file is written");

  std::map<std::string, std::string> table;
  config::readKV(path, table);
  for (const auto& [key, value] : table) {
    fuzz::require(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                  "no key or value spans lines");
  }

  // The same bytes as environment entries, one per line.
  std::vector<std::string> environ;
  std::size_t start = 0;
  for (std::size_t end; (end = input.find('\n', start)) != std::string_view::npos; start = end + 1) {
    environ.emplace_back(input.substr(start, end - start));
  }
  environ.emplace_back(input.substr(start));
  // Periods are taken as written here (the agent puts a floor under them when it starts).
  auto cfg = config::LoadFrom({path}, environ, [] { return std::string("screen"); });
  fuzz::require(!cfg.Hostname.empty(), "a host name is always set");
  fuzz::require(cfg.BrowserRefreshAt >= -1 && cfg.BrowserRefreshAt < 24 * 60, "the refresh time is a minute of the day or off");
  fuzz::require(cfg.MemoryLow.percent <= 90, "memory is never low at more than 90 % free");
  return 0;
}
