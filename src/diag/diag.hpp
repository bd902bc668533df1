// The diagnostics bundle: one plain text with a short header and titled sections (system files,
// system tools, sections of the agent core, the privileged helper's report), secrets masked and
// the size bounded so that it fits one session message. Nothing is written to disk.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/process_helper.hpp"
#include "base/time.hpp"

namespace ztv::diag {

struct Options {
  std::string Agent;     // the agent's version
  std::string Model;     // the board model
  std::string Worker;    // the configured worker URL
  std::string StateDir;  // empty leaves out the section that lists it
  SteadyTime Started;    // when the agent process started, on the monotonic clock
  std::string Helper;    // the privileged helper's path; empty leaves out the privileged section
  // Whether the helper is usable, asked within the collection's context (a wait for it shares the
  // collection's deadline); none: the helper is run without asking.
  std::function<bool(const Context&)> HelperReady;
  std::map<std::string, std::string> Extra;   // further sections by title
  // The privileged calls (the agent's one Helpers); the helper's report is asked through it.
  std::shared_ptr<const Helpers> HelperCalls;
};

// The time limit of each tool of one collection (tests shorten it); the helper's report has the
// limit of its row in the helper table.
struct Limits {
  Duration command = std::chrono::seconds(15);
};

inline constexpr std::size_t kSectionLimit = 98304;
inline constexpr std::size_t kBundleLimit = 491520;

// Collect never fails: every problem becomes text inside its section. ctx bounds every command.
std::string Collect(const Context& ctx, const Options& opts, const Limits& limits = {});

// Masks the values of secret-named settings and the credentials of Bearer and Basic
// authorisations.
std::string Redact(std::string_view text);

// The text of a command's section: its standard output, or, when it fails, that output and a
// line saying why. A program that is not installed is not run.
std::string cmd(const Context& ctx, const std::vector<std::string>& argv, Duration limit = std::chrono::seconds(15));

// Building blocks of the bundle.
std::string section(std::string_view title, std::string_view body);  // "\n== title ==\n" body "\n"
std::string limitBundle(std::string text);
std::string formatUptime(Duration d);  // 45s, 3m7s, 26h0m5s

}  // namespace ztv::diag
