// Privileged calls: every helper program and system action runs as "sudo" "-n" program args,
// without a shell, under its own time-out. The device's helpers, their verbs and their limits are
// rows of one table (helper/table.hpp), and Helpers is the one call that runs them. Development
// mode is a pretend back-end behind that call: nothing runs, and this is the one place that writes
// "dev: would run".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace ztv {

// One privileged operation: the program it runs (the default path; tests point some elsewhere),
// its verb (the first argument; empty for none) and its time limit.
struct HelperVerb {
  std::string_view program;
  std::string_view verb;
  Duration limit;
};

// One call of a helper program: "sudo" "-n" program args...
struct HelperCall {
  std::string program;             // the helper's absolute path
  std::vector<std::string> args;   // the verb and its arguments
  std::optional<std::string> secret;  // a key, fingerprint or password: one line on standard input
  Duration timeout{};

  // The call of a row: its verb and then args; program and limit override the row's when given.
  static HelperCall of(const HelperVerb& row, std::vector<std::string> args = {},
                       std::optional<std::string> secret = std::nullopt, std::string_view program = {},
                       Duration limit = {});
  // The command line as it is run, words joined by blanks.
  std::string line() const;
};

// The command line of a privileged call, as it is run.
Command sudoCommand(const std::string& program, const std::vector<std::string>& args);

// callHelper runs the call and gives its standard output. On failure the error text is standard
// error trimmed with one leading "error: " removed, else the process's own description, with
// "timed out: " in front when the call's context ended (its time-out or the caller's context).
// The error keeps its cause: the context's error when it ended (so is(err, ErrCanceled) tells a
// stop), else the process's own. The secret never reaches the argument vector, and is masked in
// the error text should a helper echo it back, even upper-cased, base64-encoded or cut short.
Result<std::string> callHelper(const Context& ctx, const HelperCall& call);

// The one way the agent makes a privileged call.
class Helpers {
 public:
  // A pretend helper of development mode: answers a call as the real helper would.
  using Pretend = std::function<Result<std::string>(const Context&, const HelperCall&)>;

  // dev selects the pretend back-end: nothing runs; a call goes to the pretend helper of its
  // program, or else is logged as "dev: would run" with its command line and succeeds with no output.
  Helpers(bool dev, Logger log);

  bool dev() const { return dev_; }
  // Gives the pretend back-end the helper behind program (only used in development mode).
  void pretend(std::string program, Pretend answer);

  // A helper's answer: its standard output, or the error callHelper describes.
  Result<std::string> call(const Context& ctx, const HelperCall& call) const;
  // A whole-system action: output and error combined; a failure is logged as "command failed"
  // with the trimmed output and returned as the process's own error (no "timed out: " prefix; the
  // context's error stays its cause when the limit or the caller ended it).
  Done action(const Context& ctx, const HelperCall& call) const;

 private:
  Result<std::string> pretendCall(const Context& ctx, const HelperCall& call) const;

  bool dev_;
  Logger log_;
  std::map<std::string, Pretend, std::less<>> pretends_;
};

}  // namespace ztv
