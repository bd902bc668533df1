// Privileged calls: every helper program and system action runs as "sudo" "-n" program args,
// without a shell, under its own time-out. This is also the one place that writes the
// development-mode "dev: would run" lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace ztv {

// One call of a helper program: "sudo" "-n" program args...
struct HelperCall {
  std::string program;             // the helper's absolute path
  std::vector<std::string> args;   // the verb and its arguments
  std::optional<std::string> secret;  // a key, fingerprint or password: one line on standard input
  Duration timeout{};
};

// The command line of a privileged call, as it is run.
Command sudoCommand(const std::string& program, const std::vector<std::string>& args);

// callHelper runs the call and gives its standard output. On failure the error text is standard
// error trimmed with one leading "error: " removed, else the process's own description, with
// "timed out: " in front when the call's context ended (its time-out or the caller's context).
// The secret never reaches the argument vector, and is masked in the error text should a helper
// echo it back, even upper-cased, base64-encoded or cut short.
Result<std::string> callHelper(const Context& ctx, const HelperCall& call);

// A whole-system action: in development mode only logs "dev: would run" with the command line.
// Otherwise runs name with args under `limit`, output and error combined; a failure is logged as
// "command failed" with the trimmed output and returned as the process's own error.
Done runAction(const Context& ctx, const Logger& log, bool dev, Duration limit, const std::string& name,
               const std::vector<std::string>& args);

}  // namespace ztv
