// The one way the agent runs another program: an argument vector (never a shell), optional
// standard-input text, captured output with a fixed cap, and a context whose end kills the child.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ztv {

// Each captured stream keeps at most 1 MiB. Every answer our helpers and tools give is a few
// kilobytes; the cap only stops a runaway child from exhausting the board's memory. The rest of
// the output is still read (and dropped), so the child never blocks on a full pipe.
inline constexpr std::size_t kProcessOutputCap = 1 << 20;

struct Command {
  std::string program;             // a path, or a name looked up on PATH
  std::vector<std::string> args;   // the arguments after the program
  std::optional<std::string> input;  // standard input; none reads /dev/null
  bool combined = false;           // standard error goes into `out` as well, in order
  bool keepLast = false;           // past the cap keep the newest bytes instead of the first
};

struct ProcessResult {
  std::string out;
  std::string err;           // empty when combined
  Done status;               // success after exit status 0; else the start failure or the exit
                             // description ("exit status 1", "signal: killed")
  bool started = false;      // the program was found and started
  bool contextEnded = false; // the context ended before the child was done, so it was ended
  bool truncated = false;    // some output was dropped at the cap
  bool ok() const { return status.has_value(); }
  Error error() const { return errOf(status); }  // none after exit status 0
};

// run starts the program with an empty signal mask, default signal dispositions, no descriptor
// but its three standard ones, its own process group and the agent's environment without the
// ZTV_ settings (which may hold credentials). When ctx ends first, the whole process group gets
// SIGTERM (sudo relays it to the helper it runs as root), and SIGKILL 2 s later if anything of it
// is still there; the child is always reaped before run returns.
ProcessResult run(const Context& ctx, const Command& command);

// lookPath finds an executable regular file: names with a slash are taken as they are, others
// are searched in the directories of PATH (relative and empty entries are skipped).
Result<std::string> lookPath(std::string_view name);

// The description of a wait status as users know it: "exit status 2", "signal: killed".
std::string describeExit(int waitStatus);

}  // namespace ztv
